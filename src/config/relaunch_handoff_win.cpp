/*
 * Binds the user's protector to relaunchHandoffPath, which is recomputed at each call.
 */
#include "config/relaunch_handoff.h"

namespace kestrava {

LaunchHandoffFiles systemLaunchHandoffFiles() {
  return LaunchHandoffFiles{CreateUserSecretProtector(), relaunchHandoffPath};
}

}  // namespace kestrava
