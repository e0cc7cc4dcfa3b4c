#include "screen/screen_engine.h"

namespace kestrava {

std::unique_ptr<ScreenEngine> NewScreenEngine(int fps, int quality) {
  return std::make_unique<ScreenEngine>(fps, quality, CreateDisplaySource(), CreateJpegEncoder());
}

}  // namespace kestrava
