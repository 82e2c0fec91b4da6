#include "git/transport.h"

#include <git2.h>
#include <libssh2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>

#include "git/handles.h"
#include "git/stall_watchdog.h"
#include "support/cancel.h"
#include "support/descriptor.h"
#include "support/environment.h"
#include "support/readfile.h"
#include "support/syserror.h"
#include "support/url.h"

namespace quorvane {
namespace {

// State shared with the transport callbacks of one fetch.
struct FetchSession {
  const RemoteAddress& remote;
  StallWatchdog* watchdog = nullptr;
  int agentAttempts = 0;
  std::string failure;  // why a callback refused, shown instead of the client's text
  const std::function<void()>* activity = nullptr;  // also told of each sign of life

  void touch() {
    watchdog->touch();
    if (activity != nullptr && *activity) (*activity)();
  }
};

// Progress from the server counts as activity; once the fetch has stalled,
// cancelling makes the client give up even where a signal is retried.
int transferProgress(const git_indexer_progress*, void* payload) {
  auto* session = static_cast<FetchSession*>(payload);
  // A run asked to stop takes no further step, so it does not finish a fetch.
  if (session->watchdog->stalled() || stopRequested()) return -1;
  session->touch();
  return 0;
}

int sidebandProgress(const char*, int, void* payload) {
  auto* session = static_cast<FetchSession*>(payload);
  if (session->watchdog->stalled() || stopRequested()) return -1;
  session->touch();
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
Result<void> checkKnownHost(const RemoteAddress& remote, const git_cert_hostkey& key) {
  std::string name = remote.port == 22 ? remote.host
                                       : "[" + remote.host + "]:" + std::to_string(remote.port);
  if (!(key.type & GIT_CERT_SSH_RAW)) return fail("ssh: no host key received from " + name);
  int keyType = keyTypeForKnownHosts(key.raw_type);
  if (keyType < 0) return fail("ssh: unsupported host key type from " + name);

  std::string path = environmentValue("HOME").value_or("") + "/.ssh/known_hosts";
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
  session->touch();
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
  session->touch();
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
  // HTTP: the client has already offered the URL's user and password, if
  // any. The password is masked with every other error of the fetch.
  session->failure = userFromUrl != nullptr && *userFromUrl != '\0'
                         ? "authentication failed for " + session->remote.cloneUrl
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
    std::string variable = "GIT_SSL_CAINFO";
    std::string bundle = environmentValue(variable).value_or("");
    if (bundle.empty()) {
      variable = "SSL_CERT_FILE";
      bundle = environmentValue(variable).value_or("");
    }
    if (bundle.empty()) return;
    std::string failed = "Cannot use the CA bundle " + bundle + " named by " + variable + ": ";
    // Read first, for the system's own words on a missing or unreadable file.
    if (Result<std::string> readable = readFile(bundle); !readable) {
      outcome = fail(failed + readable.error().message);
    } else if (git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, bundle.c_str(), nullptr) != 0) {
      outcome = fail(failed + gitErrorText());
    }
  });
  return outcome;
}

// Error classes of the client that come from talking to the server.
bool isRemoteErrorClass(int errorClass) {
  switch (errorClass) {
    case GIT_ERROR_NET:
    case GIT_ERROR_SSH:
    case GIT_ERROR_HTTP:
    case GIT_ERROR_SSL:
    case GIT_ERROR_CALLBACK:
      return true;
    default:
      return false;
  }
}

// What a remote advertised in its last fetch: its branches and tags, in its
// order, annotated tags with the commit they peel to, and its HEAD branch.
Result<RemoteSnapshot> advertisedSnapshot(git_remote* remote) {
  RemoteSnapshot snapshot;
  const git_remote_head** heads = nullptr;
  std::size_t headCount = 0;
  if (git_remote_ls(&heads, &headCount, remote) != 0) return gitFailure();
  for (std::size_t i = 0; i < headCount; ++i) {
    std::string_view name = heads[i]->name;
    if (!name.starts_with("refs/heads/") && !name.starts_with("refs/tags/")) continue;
    if (name.ends_with("^{}")) {
      // The commit an annotated tag peels to, right after the tag itself.
      std::string_view tagName = name.substr(0, name.size() - 3);
      if (!snapshot.refs.empty() && snapshot.refs.back().name == tagName) {
        snapshot.refs.back().peeled = oidText(heads[i]->oid);
      }
      continue;
    }
    snapshot.refs.push_back(AdvertisedRef{std::string(name), oidText(heads[i]->oid), ""});
  }
  git_buf defaultBranch = GIT_BUF_INIT;
  if (git_remote_default_branch(&defaultBranch, remote) == 0) {
    snapshot.headBranch.assign(defaultBranch.ptr, defaultBranch.size);
    git_buf_dispose(&defaultBranch);
  } else {
    git_error_clear();
  }
  return snapshot;
}

}  // namespace

Result<void> checkSshAgent() {
  const std::string socketPath = environmentValue("SSH_AUTH_SOCK").value_or("");
  if (socketPath.empty()) return fail("Failed to connect to SSH agent: SSH_AUTH_SOCK is not set");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) {
    return fail("Failed to connect to SSH agent: socket path too long: " + socketPath);
  }
  std::strcpy(address.sun_path, socketPath.c_str());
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

std::expected<RemoteSnapshot, FetchFailure> fetchRefs(git_repository* repository,
                                                      const RemoteAddress& address,
                                                      const std::vector<std::string>& refspecs,
                                                      bool allTags,
                                                      std::chrono::seconds stallTimeout,
                                                      const std::function<void()>& activity) {
  // The client's own texts may quote the URL, or a piece of it.
  auto failure = [&address](const std::string& message, bool localFault) {
    return std::unexpected(FetchFailure{maskPasswordIn(message, address.cloneUrl), localFault});
  };
  if (address.scheme == "https") {
    if (Result<void> authorities = useCertificateAuthorities(); !authorities) {
      return failure(authorities.error().message, false);
    }
  }
  git_remote* rawRemote = nullptr;
  if (git_remote_create_anonymous(&rawRemote, repository, address.cloneUrl.c_str()) != 0) {
    return failure(gitErrorText(), true);
  }
  RemoteHandle remote(rawRemote);

  Result<std::unique_ptr<StallWatchdog>> watchdog = StallWatchdog::start(stallTimeout, address.port);
  if (!watchdog) return failure(watchdog.error().message, true);
  FetchSession session{address, watchdog->get(), 0, {}, &activity};
  git_fetch_options options = GIT_FETCH_OPTIONS_INIT;
  options.callbacks.credentials = credentials;
  options.callbacks.certificate_check = certificateCheck;
  options.callbacks.transfer_progress = transferProgress;
  options.callbacks.sideband_progress = sidebandProgress;
  options.callbacks.payload = &session;
  options.download_tags = allTags ? GIT_REMOTE_DOWNLOAD_TAGS_ALL : GIT_REMOTE_DOWNLOAD_TAGS_NONE;
  options.prune = GIT_FETCH_NO_PRUNE;
  options.update_fetchhead = 0;
  std::vector<char*> refspecTexts;
  for (const std::string& refspec : refspecs) refspecTexts.push_back(const_cast<char*>(refspec.c_str()));
  git_strarray refspecArray{refspecTexts.data(), refspecTexts.size()};
  git_error_clear();
  int fetched = git_remote_fetch(remote.get(), &refspecArray, &options, "clone");
  (*watchdog)->stop();
  if (fetched != 0) {
    if (stopRequested()) return failure("fetch stopped", false);
    if ((*watchdog)->stalled()) {
      return failure("no data from the server for " + std::to_string(stallTimeout.count()) +
                         " seconds",
                     false);
    }
    if (!session.failure.empty()) return failure(session.failure, false);
    const git_error* error = git_error_last();
    return failure(gitErrorText(), error == nullptr || !isRemoteErrorClass(error->klass));
  }

  Result<RemoteSnapshot> snapshot = advertisedSnapshot(remote.get());
  if (!snapshot) return failure(snapshot.error().message, true);
  return std::move(*snapshot);
}

}  // namespace quorvane
