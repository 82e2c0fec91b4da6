#include "git.h"

#include <dirent.h>
#include <fcntl.h>
#include <git2.h>
#include <libssh2.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "support/checkout_paths.h"
#include "support/readfile.h"
#include "support/syserror.h"
#include "support/url.h"

namespace quorvane {
namespace {

// Owning handles for libgit2 objects.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* object) const { Free(object); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

using RepositoryHandle = Owned<git_repository, git_repository_free>;
using RemoteHandle = Owned<git_remote, git_remote_free>;
using ReferenceHandle = Owned<git_reference, git_reference_free>;
using CommitHandle = Owned<git_commit, git_commit_free>;
using TreeHandle = Owned<git_tree, git_tree_free>;
using BlobHandle = Owned<git_blob, git_blob_free>;
using ObjectHandle = Owned<git_object, git_object_free>;
using ConfigHandle = Owned<git_config, git_config_free>;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the outcome: errno, or 0.
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

void initializeLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

// The text of the Git client's last error.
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

// Asks the agent for its identities; any answer of the right kind proves it is
// there. Only the header of the answer is read.
Result<void> checkSshAgent() {
  const char* socketPath = std::getenv("SSH_AUTH_SOCK");
  if (socketPath == nullptr || *socketPath == '\0') {
    return fail("Failed to connect to SSH agent: SSH_AUTH_SOCK is not set");
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(socketPath) >= sizeof address.sun_path) {
    return fail(std::string("Failed to connect to SSH agent: socket path too long: ") + socketPath);
  }
  std::strcpy(address.sun_path, socketPath);
  FileDescriptor sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail("Failed to connect to SSH agent: " + errnoText(errno));
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail("Failed to connect to SSH agent: " + pathErrorText("dial unix", socketPath, errno));
  }
  constexpr unsigned char kRequestIdentities = 11;
  constexpr unsigned char kIdentitiesAnswer = 12;
  const unsigned char request[] = {0, 0, 0, 1, kRequestIdentities};
  if (::send(sock.get(), request, sizeof request, MSG_NOSIGNAL) != sizeof request) {
    return fail("Failed to connect to SSH agent: " + errnoText(errno));
  }
  unsigned char header[5];
  std::size_t received = 0;
  while (received < sizeof header) {
    pollfd waiting{sock.get(), POLLIN, 0};
    int ready = ::poll(&waiting, 1, 10000);
    if (ready == 0) return fail("Failed to connect to SSH agent: no answer");
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to connect to SSH agent: " + errnoText(errno));
    }
    ssize_t count = ::recv(sock.get(), header + received, sizeof header - received, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return fail("Failed to connect to SSH agent: connection closed");
    received += static_cast<std::size_t>(count);
  }
  if (header[4] != kIdentitiesAnswer) {
    return fail("Failed to connect to SSH agent: unexpected answer");
  }
  return {};
}

// The signal that breaks a stalled fetch out of its blocking socket calls.
// Nothing else in the tool uses it, and its default action is to ignore it.
constexpr int kStallSignal = SIGURG;

void ignoreStallSignal(int) {}

// Installs the no-op handler for kStallSignal while at least one fetch runs,
// and puts the previous action back after the last one. The handler has no
// SA_RESTART: an interrupted recv, connect or poll fails with EINTR instead of
// waiting on.
class StallSignalHandler {
 public:
  StallSignalHandler() {
    std::lock_guard lock(mutex_);
    if (users_++ > 0) return;
    struct sigaction action{};
    action.sa_handler = ignoreStallSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(kStallSignal, &action, &previous_);
  }
  ~StallSignalHandler() {
    std::lock_guard lock(mutex_);
    if (--users_ > 0) return;
    ::sigaction(kStallSignal, &previous_, nullptr);
  }
  StallSignalHandler(const StallSignalHandler&) = delete;
  StallSignalHandler& operator=(const StallSignalHandler&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline int users_ = 0;
  static inline struct sigaction previous_{};
};

// The descriptors open in the process now, by number.
std::vector<bool> openDescriptors() {
  std::vector<bool> open;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return open;
  const int own = ::dirfd(directory);
  while (const dirent* entry = ::readdir(directory)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 0 || fd == own) continue;
    if (static_cast<std::size_t>(fd) >= open.size()) open.resize(static_cast<std::size_t>(fd) + 1);
    open[static_cast<std::size_t>(fd)] = true;
  }
  ::closedir(directory);
  return open;
}

// The remote port of a connected TCP socket, or -1 for any other descriptor.
int tcpPeerPort(int fd) {
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return -1;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
  int type = 0;
  socklen_t typeLength = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
    return -1;
  }
  if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
  if (peer.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
  }
  return -1;
}

// Watches one fetch run by the thread that creates it. When touch() has not
// been called for `timeout`, stalled() becomes true and, every 200 ms until
// stop(), the thread is sent kStallSignal so that blocking socket calls fail,
// and every TCP connection to `serverPort` opened since start() is shut down:
// the SSH client takes an interrupted wait for a time-out and starts waiting
// again, but it gives up on a connection that has ended. Nothing else in the
// process may open connections to that port meanwhile. After stop() (also run
// by the destructor) neither reaches the thread.
class StallWatchdog {
 public:
  // A timeout of zero or less watches nothing. Errors: the thread could not
  // be started.
  [[nodiscard]] static Result<std::unique_ptr<StallWatchdog>> start(std::chrono::seconds timeout,
                                                                    int serverPort) {
    std::unique_ptr<StallWatchdog> watchdog(new StallWatchdog(timeout, serverPort));
    if (timeout.count() <= 0) return watchdog;
    watchdog->handler_.emplace();
    try {
      watchdog->thread_ = std::thread([raw = watchdog.get()] { raw->watch(); });
    } catch (const std::system_error& error) {
      return fail(std::string("cannot watch the fetch: ") + error.what());
    }
    return watchdog;
  }
  ~StallWatchdog() { stop(); }
  StallWatchdog(const StallWatchdog&) = delete;
  StallWatchdog& operator=(const StallWatchdog&) = delete;

  void touch() { lastActivity_.store(now(), std::memory_order_relaxed); }
  bool stalled() const { return stalled_.load(); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // The last signal went out before stopping_ was set and is handled while
    // the handler is still in place; the signal's default action is to ignore
    // it in any case.
    handler_.reset();
  }

 private:
  StallWatchdog(std::chrono::seconds timeout, int serverPort)
      : timeout_(timeout),
        serverPort_(serverPort),
        target_(::pthread_self()),
        openBefore_(openDescriptors()) {
    touch();
  }

  void shutDownNewConnections() const {
    std::vector<bool> open = openDescriptors();
    for (std::size_t fd = 0; fd < open.size(); ++fd) {
      if (!open[fd] || (fd < openBefore_.size() && openBefore_[fd])) continue;
      if (tcpPeerPort(static_cast<int>(fd)) == serverPort_) {
        (void)::shutdown(static_cast<int>(fd), SHUT_RDWR);
      }
    }
  }

  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void watch() {
    const std::int64_t limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      wake_.wait_for(lock, std::chrono::milliseconds(200));
      if (stopping_) break;
      if (stalled_.load() || now() - lastActivity_.load(std::memory_order_relaxed) >= limit) {
        stalled_.store(true);
        // Under the lock: stop() cannot have returned, so the thread exists
        // and the handler is installed.
        shutDownNewConnections();
        ::pthread_kill(target_, kStallSignal);
      }
    }
  }

  const std::chrono::seconds timeout_;
  const int serverPort_;
  const pthread_t target_;
  const std::vector<bool> openBefore_;
  std::atomic<std::int64_t> lastActivity_{0};
  std::atomic<bool> stalled_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<StallSignalHandler> handler_;
  std::thread thread_;
};

// State shared with the transport callbacks of one fetch.
struct FetchSession {
  RemoteUrl remote;
  StallWatchdog* watchdog = nullptr;
  int agentAttempts = 0;
  std::string failure;  // why a callback refused, shown instead of the client's text
};

// Progress from the server counts as activity; once the fetch has stalled,
// cancelling makes the client give up even where a signal is retried.
int transferProgress(const git_indexer_progress*, void* payload) {
  StallWatchdog* watchdog = static_cast<FetchSession*>(payload)->watchdog;
  if (watchdog->stalled()) return -1;
  watchdog->touch();
  return 0;
}

int sidebandProgress(const char*, int, void* payload) {
  StallWatchdog* watchdog = static_cast<FetchSession*>(payload)->watchdog;
  if (watchdog->stalled()) return -1;
  watchdog->touch();
  return 0;
}

int keyTypeForKnownHosts(git_cert_ssh_raw_type_t type) {
  switch (type) {
    case GIT_CERT_SSH_RAW_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case GIT_CERT_SSH_RAW_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case GIT_CERT_SSH_RAW_TYPE_KEY_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case GIT_CERT_SSH_RAW_TYPE_KEY_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case GIT_CERT_SSH_RAW_TYPE_KEY_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case GIT_CERT_SSH_RAW_TYPE_KEY_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default: return -1;
  }
}

// Checks a server's host key against $HOME/.ssh/known_hosts, the way the
// OpenSSH client does: a port other than 22 is looked up as "[host]:port",
// hashed host names are understood, and lines that cannot be read (other key
// kinds, markers) are skipped. A missing file trusts no host.
Result<void> checkKnownHost(const RemoteUrl& remote, const git_cert_hostkey& key) {
  std::string name = remote.port == 22 ? remote.host
                                       : "[" + remote.host + "]:" + std::to_string(remote.port);
  if (!(key.type & GIT_CERT_SSH_RAW)) return fail("ssh: no host key received from " + name);
  int keyType = keyTypeForKnownHosts(key.raw_type);
  if (keyType < 0) return fail("ssh: unsupported host key type from " + name);

  const char* home = std::getenv("HOME");
  std::string path = std::string(home != nullptr ? home : "") + "/.ssh/known_hosts";
  std::ifstream file(path);
  std::unique_ptr<LIBSSH2_SESSION, int (*)(LIBSSH2_SESSION*)> session(libssh2_session_init(),
                                                                      libssh2_session_free);
  if (!session) return fail("ssh: cannot check host key: out of memory");
  std::unique_ptr<LIBSSH2_KNOWNHOSTS, void (*)(LIBSSH2_KNOWNHOSTS*)> hosts(
      libssh2_knownhost_init(session.get()), libssh2_knownhost_free);
  if (!hosts) return fail("ssh: cannot check host key: out of memory");
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    (void)libssh2_knownhost_readline(hosts.get(), line.data(), line.size(),
                                     LIBSSH2_KNOWNHOST_FILE_OPENSSH);
  }
  int result = libssh2_knownhost_checkp(
      hosts.get(), name.c_str(), -1, key.hostkey, key.hostkey_len,
      LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | keyType, nullptr);
  switch (result) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH: return {};
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
      return fail("ssh: host key for " + name + " does not match the one in " + path);
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
      return fail("ssh: host key for " + name + " is not in " + path);
    default: return fail("ssh: cannot check host key for " + name);
  }
}

int certificateCheck(git_cert* cert, int /*valid*/, const char* /*host*/, void* payload) {
  auto* session = static_cast<FetchSession*>(payload);
  session->watchdog->touch();
  if (cert->cert_type != GIT_CERT_HOSTKEY_LIBSSH2) {
    // TLS: the client's own verification, against the authorities that
    // useCertificateAuthorities chose, host name included.
    return GIT_PASSTHROUGH;
  }
  Result<void> checked = checkKnownHost(session->remote, *reinterpret_cast<git_cert_hostkey*>(cert));
  if (checked) return 0;
  session->failure = checked.error().message;
  git_error_set_str(GIT_ERROR_SSH, session->failure.c_str());
  return GIT_ECERTIFICATE;
}

int credentials(git_credential** out, const char* /*url*/, const char* userFromUrl,
                unsigned int allowed, void* payload) {
  auto* session = static_cast<FetchSession*>(payload);
  session->watchdog->touch();
  std::string user = userFromUrl != nullptr && *userFromUrl != '\0' ? userFromUrl : "git";
  if (allowed & GIT_CREDENTIAL_SSH_KEY) {
    // One agent credential tries every key the agent holds; being asked again
    // means all of them were refused, and the client would ask forever.
    if (session->agentAttempts++ > 0) {
      session->failure = "ssh: authentication failed for user " + user +
                         ": no key of the SSH agent was accepted";
      git_error_set_str(GIT_ERROR_SSH, session->failure.c_str());
      return GIT_EAUTH;
    }
    return git_credential_ssh_key_from_agent(out, user.c_str());
  }
  if (allowed & GIT_CREDENTIAL_USERNAME) return git_credential_username_new(out, user.c_str());
  // HTTP: the client has already offered the URL's user and password, if any.
  session->failure = userFromUrl != nullptr && *userFromUrl != '\0'
                         ? "authentication failed for " + redactUrl(session->remote.cloneUrl)
                         : "authentication required for " + session->remote.cloneUrl;
  git_error_set_str(GIT_ERROR_HTTP, session->failure.c_str());
  return GIT_EAUTH;
}

// The authorities HTTPS servers are checked against: the system's, or only
// those of the bundle that GIT_SSL_CAINFO names (git's own variable), or else
// SSL_CERT_FILE. Setting a bundle replaces the library's whole set (its TLS
// layer, mbedTLS on Debian, keeps a single chain), so the system's
// authorities are then not trusted. The set is the process's, so it is chosen
// once; an unreadable bundle fails every HTTPS fetch with the same error.
Result<void> useCertificateAuthorities() {
  static std::once_flag once;
  static Result<void> outcome;
  std::call_once(once, [] {
    const char* variable = "GIT_SSL_CAINFO";
    const char* bundle = std::getenv(variable);
    if (bundle == nullptr || *bundle == '\0') {
      variable = "SSL_CERT_FILE";
      bundle = std::getenv(variable);
    }
    if (bundle == nullptr || *bundle == '\0') return;
    std::string failed = std::string("Cannot use the CA bundle ") + bundle + " named by " + variable + ": ";
    // Read first, for the system's own words on a missing or unreadable file.
    if (Result<std::string> readable = readFile(bundle); !readable) {
      outcome = fail(failed + readable.error().message);
    } else if (git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, bundle, nullptr) != 0) {
      outcome = fail(failed + gitErrorText());
    }
  });
  return outcome;
}

// Fetches every branch and tag of `remoteUrl` into `repository` as the remote
// "origin", then makes the remote's HEAD branch the local branch HEAD names.
// The transfer gives up when the server sends nothing for `stallTimeout`.
Result<void> fetchOrigin(git_repository* repository, const RemoteUrl& remoteUrl,
                         std::chrono::seconds stallTimeout) {
  if (remoteUrl.scheme == "https") {
    if (Result<void> authorities = useCertificateAuthorities(); !authorities) return authorities;
  }
  git_remote* rawRemote = nullptr;
  if (git_remote_create(&rawRemote, repository, "origin", remoteUrl.cloneUrl.c_str()) != 0) {
    return gitFailure();
  }
  RemoteHandle remote(rawRemote);

  Result<std::unique_ptr<StallWatchdog>> watchdog = StallWatchdog::start(stallTimeout, remoteUrl.port);
  if (!watchdog) return std::unexpected(watchdog.error());
  FetchSession session{remoteUrl, watchdog->get(), 0, {}};
  git_fetch_options options = GIT_FETCH_OPTIONS_INIT;
  options.callbacks.credentials = credentials;
  options.callbacks.certificate_check = certificateCheck;
  options.callbacks.transfer_progress = transferProgress;
  options.callbacks.sideband_progress = sidebandProgress;
  options.callbacks.payload = &session;
  options.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_ALL;
  options.prune = GIT_FETCH_NO_PRUNE;
  int fetched = git_remote_fetch(remote.get(), nullptr, &options, "clone");
  (*watchdog)->stop();
  if (fetched != 0) {
    if ((*watchdog)->stalled()) {
      return fail("no data from the server for " + std::to_string(stallTimeout.count()) +
                  " seconds");
    }
    if (!session.failure.empty()) return fail(session.failure);
    return gitFailure();
  }

  const git_remote_head** heads = nullptr;
  std::size_t headCount = 0;
  if (git_remote_ls(&heads, &headCount, remote.get()) != 0) return gitFailure();
  bool hasContent = false;
  for (std::size_t i = 0; i < headCount; ++i) {
    std::string_view name = heads[i]->name;
    if (name.starts_with("refs/heads/") || name.starts_with("refs/tags/")) hasContent = true;
  }
  if (!hasContent) return fail("remote repository is empty");

  git_buf defaultBranch = GIT_BUF_INIT;
  if (git_remote_default_branch(&defaultBranch, remote.get()) != 0) {
    // A remote HEAD that names no branch leaves HEAD unborn, as nothing asks for it.
    git_error_clear();
    return {};
  }
  std::string localName(defaultBranch.ptr, defaultBranch.size);
  git_buf_dispose(&defaultBranch);
  constexpr std::string_view kHeads = "refs/heads/";
  if (!localName.starts_with(kHeads)) return {};
  std::string branch = localName.substr(kHeads.size());
  git_oid target;
  std::string trackingName = "refs/remotes/origin/" + branch;
  if (git_reference_name_to_id(&target, repository, trackingName.c_str()) != 0) {
    git_error_clear();
    return {};
  }
  git_reference* rawLocal = nullptr;
  if (git_reference_create(&rawLocal, repository, localName.c_str(), &target, 1, "clone") != 0) {
    return gitFailure();
  }
  ReferenceHandle local(rawLocal);
  std::string upstream = "origin/" + branch;
  if (git_branch_set_upstream(local.get(), upstream.c_str()) != 0) return gitFailure();
  if (git_repository_set_head(repository, localName.c_str()) != 0) return gitFailure();
  return {};
}

Result<CommitHandle> findCommit(git_repository* repository, const std::string& ref) {
  git_oid id;
  if (ref.size() >= 5 && ref.starts_with("refs/")) {
    git_reference* rawReference = nullptr;
    if (git_reference_lookup(&rawReference, repository, ref.c_str()) != 0) return gitFailure();
    ReferenceHandle reference(rawReference);
    const git_oid* target = git_reference_target(reference.get());
    if (target == nullptr) return fail("reference '" + ref + "' is symbolic, not a commit");
    id = *target;
  } else {
    // Hashes are compared as text: only the full lower-case form names a commit.
    if (!isFullHash(ref) || git_oid_fromstr(&id, ref.c_str()) != 0) {
      return fail("Could not find commit");
    }
    git_object* rawObject = nullptr;
    if (git_object_lookup(&rawObject, repository, &id, GIT_OBJECT_ANY) != 0) {
      git_error_clear();
      return fail("Could not find commit");
    }
    ObjectHandle object(rawObject);
    if (git_object_type(object.get()) != GIT_OBJECT_COMMIT) return fail("Could not find commit");
  }
  git_commit* rawCommit = nullptr;
  if (git_commit_lookup(&rawCommit, repository, &id) != 0) return gitFailure();
  return CommitHandle(rawCommit);
}

class Extractor {
 public:
  Extractor(git_repository* repository, std::string workDir, std::string kubeFolder,
            std::string hash, const FileCallback& callback)
      : repository_(repository),
        workDir_(std::move(workDir)),
        kubeFolder_(std::move(kubeFolder)),
        hash_(std::move(hash)),
        callback_(callback) {}

  // Depth first, in the order of each tree's entries, with an explicit stack
  // so that a deeply nested tree cannot exhaust the call stack.
  Result<void> walk(git_tree* root) {
    struct Level {
      TreeHandle owned;  // empty for the root, which the caller owns
      git_tree* tree;
      std::size_t next;
      std::string prefix;
    };
    std::vector<Level> stack;
    stack.push_back(Level{nullptr, root, 0, ""});
    while (!stack.empty()) {
      Level& level = stack.back();
      if (level.next == git_tree_entrycount(level.tree)) {
        stack.pop_back();
        continue;
      }
      const git_tree_entry* entry = git_tree_entry_byindex(level.tree, level.next++);
      std::string path = level.prefix + git_tree_entry_name(entry);
      switch (git_tree_entry_type(entry)) {
        case GIT_OBJECT_TREE: {
          std::string directory = path + "/";
          if (!mayHoldMatches(directory)) break;
          git_tree* rawTree = nullptr;
          if (git_tree_lookup(&rawTree, repository_, git_tree_entry_id(entry)) != 0) {
            return gitFailure();
          }
          TreeHandle subtree(rawTree);
          git_tree* tree = subtree.get();
          stack.push_back(Level{std::move(subtree), tree, 0, std::move(directory)});
          break;
        }
        case GIT_OBJECT_BLOB:
          if (path.starts_with(kubeFolder_)) {
            Result<void> extracted = extract(path, entry);
            if (!extracted) return extracted;
          }
          break;
        default:  // submodules
          break;
      }
    }
    return {};
  }

 private:
  // Whether a file below `directory` (ending in "/") can begin with the folder.
  bool mayHoldMatches(const std::string& directory) const {
    return directory.starts_with(kubeFolder_) || kubeFolder_.starts_with(directory);
  }

  Result<void> extract(const std::string& treePath, const git_tree_entry* entry) {
    if (!isSafeTreePath(treePath)) return fail("Refusing to write unsafe path " + treePath);
    std::string path = workDir_ + "/" + treePath;
    for (std::size_t slash = workDir_.size() + 1; (slash = path.find('/', slash)) != std::string::npos;
         ++slash) {
      (void)::mkdir(path.substr(0, slash).c_str(), 0777);
    }
    FileDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() < 0) return fail(pathErrorText("open", path, errno));
    git_blob* rawBlob = nullptr;
    if (git_blob_lookup(&rawBlob, repository_, git_tree_entry_id(entry)) != 0) return gitFailure();
    BlobHandle blob(rawBlob);
    auto mode = static_cast<mode_t>(git_tree_entry_filemode(entry)) & 0777;
    if (::fchmod(file.get(), mode) != 0) return fail(pathErrorText("chmod", path, errno));
    const char* data = static_cast<const char*>(git_blob_rawcontent(blob.get()));
    auto remaining = static_cast<std::size_t>(git_blob_rawsize(blob.get()));
    while (remaining > 0) {
      ssize_t written = ::write(file.get(), data, remaining);
      if (written < 0) {
        if (errno == EINTR) continue;
        return fail(pathErrorText("write", path, errno));
      }
      data += written;
      remaining -= static_cast<std::size_t>(written);
    }
    Result<void> delivered = callback_(path, hash_);
    if (!delivered) return delivered;
    if (int error = file.close(); error != 0) return fail(pathErrorText("close", path, error));
    return {};
  }

  git_repository* repository_;
  std::string workDir_;
  std::string kubeFolder_;
  std::string hash_;
  const FileCallback& callback_;
};

// Opens the Git data directory `gitDir` itself; a ".git" file that points
// elsewhere is not followed.
Result<RepositoryHandle> openGitDir(const std::string& gitDir) {
  initializeLibrary();
  struct stat info{};
  if (::stat(gitDir.c_str(), &info) != 0) return fail(pathErrorText("stat", gitDir, errno));
  if (!S_ISDIR(info.st_mode)) return fail(pathErrorText("open", gitDir, ENOTDIR));
  git_repository* raw = nullptr;
  if (git_repository_open_bare(&raw, gitDir.c_str()) != 0) return gitFailure();
  return RepositoryHandle(raw);
}

}  // namespace

Result<std::string> cloneFiles(const CheckoutPlace& place, const std::string& url,
                               const std::string& ref, const FileCallback& callback) {
  initializeLibrary();
  Result<std::string> name = repositoryName(url);
  if (!name) return std::unexpected(name.error());
  std::string workDir = place.baseDir + *name;
  std::error_code ignored;
  std::filesystem::remove_all(workDir, ignored);

  // A fresh repository with its data in workDir + "/.git"; fetching into it
  // checks nothing out, so the only files beside ".git" are the extracted ones.
  git_repository* rawRepository = nullptr;
  if (git_repository_init(&rawRepository, workDir.c_str(), 0) != 0) return gitFailure();
  RepositoryHandle repository(rawRepository);

  if (Result<void> agent = checkSshAgent(); !agent) return std::unexpected(agent.error());

  std::string line = redactUrl(url) + " " + ref + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  Result<RemoteUrl> remote = parseRemoteUrl(url);
  if (!remote) return std::unexpected(remote.error());
  if (Result<void> fetched = fetchOrigin(repository.get(), *remote, place.stallTimeout);
      !fetched) {
    return std::unexpected(fetched.error());
  }

  Result<CommitHandle> commit = findCommit(repository.get(), ref);
  if (!commit) return std::unexpected(commit.error());
  std::string hash = oidText(*git_commit_id(commit->get()));
  git_tree* rawTree = nullptr;
  if (git_commit_tree(&rawTree, commit->get()) != 0) return gitFailure();
  TreeHandle tree(rawTree);

  Extractor extractor(repository.get(), workDir, place.kubeFolder, hash, callback);
  if (Result<void> walked = extractor.walk(tree.get()); !walked) {
    return std::unexpected(walked.error());
  }
  return hash;
}

Result<std::string> getLocalRemote(const std::string& gitDir) {
  Result<RepositoryHandle> repository = openGitDir(gitDir);
  if (!repository) return std::unexpected(repository.error());
  // Only the repository's own file, read as written: the client would apply
  // the user's url.*.insteadOf rewriting to a remote's URL.
  std::string configPath = std::string(git_repository_path(repository->get())) + "config";
  git_config* rawConfig = nullptr;
  if (git_config_open_ondisk(&rawConfig, configPath.c_str()) != 0) return gitFailure();
  ConfigHandle config(rawConfig);

  git_config_iterator* iterator = nullptr;
  if (git_config_iterator_new(&iterator, config.get()) != 0) return gitFailure();
  bool sectionFound = false;
  std::string url;
  git_config_entry* entry = nullptr;
  int status;
  while ((status = git_config_next(&entry, iterator)) == 0) {
    std::string_view entryName = entry->name;
    // "remote.origin.KEY"; a subsection such as "origin.x" is another remote.
    constexpr std::string_view kSection = "remote.origin.";
    if (!entryName.starts_with(kSection) ||
        entryName.find('.', kSection.size()) != std::string_view::npos) {
      continue;
    }
    sectionFound = true;
    if (entryName == "remote.origin.url") url = entry->value;
  }
  git_config_iterator_free(iterator);
  if (status != GIT_ITEROVER) return gitFailure();
  if (!sectionFound) return fail("remote 'origin' does not exist");
  return url;
}

Result<std::string> getLocalRef(const std::string& gitDir) {
  Result<RepositoryHandle> repository = openGitDir(gitDir);
  if (!repository) return std::unexpected(repository.error());
  git_oid id;
  if (git_reference_name_to_id(&id, repository->get(), "HEAD") != 0) return gitFailure();
  return oidText(id);
}

}  // namespace quorvane

#if defined(__SANITIZE_ADDRESS__)
// Debian's libgit2 1.5.1 loses its regular expression match data when a remote
// is created, and buffers and its known-hosts list when an SSH connection is
// made. Its frames carry no frame pointers, so the leak reports stop inside the
// libraries and can only be matched by library.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgit2.so\n"
         "leak:libpcre2-8.so\n"
         "leak:libssh2.so\n";
}
#endif
