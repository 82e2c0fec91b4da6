#include "git/handles.h"

#include <mutex>

namespace quorvane {

void initializeLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

std::string gitErrorText() {
  const git_error* error = git_error_last();
  if (error == nullptr || error->message == nullptr) return "unknown git error";
  return error->message;
}

std::unexpected<Error> gitFailure() { return fail(gitErrorText()); }

std::string oidText(const git_oid& oid) {
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof text, &oid);
  return text;
}

bool isFullHash(const std::string& text) {
  if (text.size() != GIT_OID_HEXSZ) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace quorvane

#if defined(__SANITIZE_ADDRESS__)
// Debian's libgit2 1.5.1 loses its regular expression match data when a remote
// is created, and buffers and its known-hosts list when an SSH connection is
// made. Its frames carry no frame pointers, so the leak reports stop inside the
// libraries and can only be matched by library. They sit here, in the file
// every user of the library links, so that every binary gets them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgit2.so\n"
         "leak:libpcre2-8.so\n"
         "leak:libssh2.so\n";
}
// The list of suppressions used would go to standard error at every exit,
// fetch workers included, in the middle of the run's log.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
