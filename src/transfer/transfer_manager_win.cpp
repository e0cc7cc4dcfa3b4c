/*
 * Builds the manager from this process's transfer folder, path facts and file system.
 */
#include "transfer/transfer_manager.h"

namespace kestrava {

std::unique_ptr<FileTransferManager> NewFileTransferManager() {
  return std::make_unique<FileTransferManager>(defaultTransfersDir(), systemPathFacts(), systemFileSystem());
}

}  // namespace kestrava
