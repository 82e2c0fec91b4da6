/*
 * Judges a directory from stat data the caller already has, comparing its owner with the effective
 * user.
 */
#include "support/ownership.h"

#include <unistd.h>

namespace quorvane {

bool safelyOwned(const struct stat& info) {
  bool ownedByOther = info.st_uid != ::geteuid() && info.st_uid != 0;
  bool writableByOthers = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0;
  return !ownedByOther && !writableByOthers;
}

}  // namespace quorvane
