// Real servers for end-to-end tests, started on 127.0.0.1 on free ports and
// stopped by process id: an SSH agent holding a fresh key, an OpenSSH server
// and a smart-HTTP server in front of `git http-backend`, both serving bare
// repositories, a certificate authority for HTTPS, and a temporary HOME that
// trusts chosen SSH host keys. A suite gets them from world.h, which starts
// each on demand.
//
// Setup failures end the test program with a message: a test cannot run
// without its servers.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "world/source_repo.h"  // FixtureRepo and buildFixtureRepo, once declared here
#include "world/temp_dir.h"

namespace quorvane::testing {

// A program running in the background; stopped (SIGTERM, then waited for) on
// destruction. Standard input is /dev/null; standard output and standard error
// go to `logFile` (appended), or /dev/null when it is empty.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& logFile = "");
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  pid_t pid() const { return pid_; }
  bool running() const;

 private:
  pid_t pid_ = -1;
};

// Ends the test program with status 3 after "test setup: MESSAGE" on
// standard error: for a server or fixture a test cannot run without.
[[noreturn]] void failSetup(const std::string& message);

// Runs a program to its end and returns its standard output; a failure ends
// the test program. `environment` entries ("NAME=VALUE") are added to this
// process's environment for the child.
std::string runOrDie(const std::vector<std::string>& argv,
                     const std::vector<std::string>& environment = {});

// A TCP port on 127.0.0.1 that nothing listens on at the time of the call.
int freePort();

// Waits until something accepts connections on 127.0.0.1:port.
void waitForPort(int port, const BackgroundProcess& server);

// Writes `content` to the file at `path`; a failure ends the test program.
void writeFile(const std::string& path, const std::string& content);

// `ssh-agent` on a socket in a temporary directory, holding one fresh ed25519
// key.
class SshAgent {
 public:
  SshAgent();
  const std::string& socketPath() const { return socket_; }
  // The key's public line, as in authorized_keys.
  const std::string& publicKey() const { return publicKey_; }

 private:
  TempDir dir_;
  std::string socket_;
  std::string publicKey_;
  std::unique_ptr<BackgroundProcess> process_;
};

// OpenSSH's sshd serving Git over SSH as the local user "git" (created when
// missing), accepting the public keys in `authorizedKeys` (authorized_keys
// lines, options such as command="..." allowed). It runs git's
// commands with the user's shell, so repositories are addressed by absolute
// path.
class SshGitServer {
 public:
  explicit SshGitServer(const std::vector<std::string>& authorizedKeys);
  int port() const { return port_; }
  // "ssh-ed25519 AAAA..." of the server.
  const std::string& hostKey() const { return hostKey_; }
  // The known_hosts line that trusts this server: "[127.0.0.1]:PORT KEY".
  std::string knownHostsLine() const;
  // "ssh://USER@127.0.0.1:PORT" + absolutePath, or without "USER@" when empty.
  std::string url(const std::string& absolutePath, const std::string& user = "git") const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::string hostKey_;
  std::unique_ptr<BackgroundProcess> process_;
};

// A server's certificate and its private key, PEM files.
struct TlsIdentity {
  std::string certificate;
  std::string key;
};

// `git http-backend` behind a small HTTP server serving the bare repositories
// below `root`; with a user, every request needs that basic authentication;
// with a TLS identity it speaks HTTPS.
class HttpGitServer {
 public:
  explicit HttpGitServer(const std::string& root, const std::string& user = "",
                         const std::string& password = "", const TlsIdentity& tls = {});
  int port() const { return port_; }
  // "http[s]://[USERINFO@]127.0.0.1:PORT/" + pathBelowRoot.
  std::string url(const std::string& pathBelowRoot, const std::string& userInfo = "") const;

 private:
  TempDir dir_;
  int port_ = 0;
  bool https_ = false;
  std::unique_ptr<BackgroundProcess> process_;
};

// A certificate authority made for one test program with the openssl CLI, and
// server certificates: issued by it, or signing themselves. P-256 keys, valid
// for two days.
class TestCertificateAuthority {
 public:
  TestCertificateAuthority();
  // The authority's certificate: a CA bundle that trusts it alone.
  std::string bundle() const;
  // A certificate for the common name `name` with the subjectAltName
  // extension `altNames` (e.g. "IP:127.0.0.1,DNS:127.0.0.1").
  TlsIdentity issue(const std::string& name, const std::string& altNames);
  TlsIdentity selfSigned(const std::string& name, const std::string& altNames);

 private:
  TempDir dir_;
  int count_ = 0;
};

// A temporary HOME whose .ssh/known_hosts holds `knownHostsLines`.
class TempHome {
 public:
  explicit TempHome(const std::vector<std::string>& knownHostsLines);
  std::string path() const { return dir_.path().string(); }
  void setKnownHosts(const std::vector<std::string>& lines);

 private:
  TempDir dir_;
};

}  // namespace quorvane::testing
