/*
 * Runs the outside programs that tests depend on: servers in the background, and one-shot tools
 * that make keys and certificates. BackgroundProcess owns one child from its spawn until it is
 * reaped. The SSH agent and the two Git servers prepare their files in a temporary directory,
 * start such a child and poll until it is ready, so a finished constructor means a usable server.
 * One-shot tools go through runOrDie. A failed set-up step is not returned to the caller but ends
 * the whole test program in failSetup.
 */
#include "world/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "world/poll.h"

#ifndef QUORVANE_SOURCE_DIR
#error "QUORVANE_SOURCE_DIR must name the source tree"
#endif

// Passed to posix_spawnp, so that background processes inherit the test's environment.
extern char** environ;

namespace quorvane::testing {
namespace {

std::string supportScript(const std::string& name) {
  return std::string(QUORVANE_SOURCE_DIR) + "/tests/world/" + name;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

template <class Ready>
void waitUntil(Ready ready, const BackgroundProcess& process, const std::string& what) {
  // The end of the process also ends the wait, so a crash is reported without sitting out the
  // timeout. ready() is asked again because the wait may have succeeded for that reason alone.
  if (eventually([&] { return ready() || !process.running(); }) && ready()) return;
  failSetup(what + (process.running() ? ": not ready after 30 seconds" : ": the server process ended"));
}

// The user that sshd runs git's commands as; it needs a shell, and an
// account that is not locked ("*" instead of "!"), since sshd runs without PAM.
void ensureGitUser() {
  if (::getpwnam("git") == nullptr) {
    // Test programs running side by side may race to create it: only a user
    // that is still missing afterwards is a failure.
    int status = std::system(
        "useradd --system --no-create-home --home-dir /nonexistent --shell /bin/sh "
        "--password '*' git >/dev/null 2>&1");
    if (::getpwnam("git") == nullptr) {
      failSetup("cannot create the user git (useradd status " + std::to_string(status) + ")");
    }
  }
  // An account created elsewhere may be locked.
  runOrDie({"usermod", "--password", "*", "--shell", "/bin/sh", "git"});
  // An sshd built to use this directory for privilege separation refuses to start when it is
  // missing.
  std::filesystem::create_directories("/run/sshd");
}

}  // namespace

// _Exit runs no destructors and no exit handlers, and flushes no streams by contract, hence the
// explicit flush.
void failSetup(const std::string& message) {
  std::fprintf(stderr, "test setup: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(3);
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::string& logFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string output = logFile.empty() ? "/dev/null" : logFile;
  // Appending lets a process that is started again with the same log file, as in
  // SentinelServers::restart, continue it instead of wiping it.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // File actions run in the order they were added, so descriptor 1 must be open before 2 becomes
  // its copy.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that a terminal's signals reach the test only.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> arguments;
  // The pointers lead into the strings of `argv`, which outlive the spawn. The list must end with
  // a null pointer, and `argv` must hold at least the program's name.
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  // Looks the program up in PATH. The error number is the return value, not errno, so that value
  // goes to strerror.
  int error = ::posix_spawnp(&pid_, arguments[0], &actions, &attributes, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) failSetup("cannot start " + argv[0] + ": " + std::strerror(error));
}

BackgroundProcess::~BackgroundProcess() {
  // kill() with 0 would signal the test's own process group, and with -1 every process it may
  // signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Allows about two seconds (100 polls, 20 ms apart) for an orderly end before SIGKILL.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // 0 means still running. The pid means that the child has just been reaped, and -1 that there
    // is none left to reap; either way the work is done.
    if (::waitpid(pid_, &status, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

bool BackgroundProcess::running() const {
  // Signal 0 reports whether the process exists; a zombie still does, so
  // check for an exit without reaping it.
  siginfo_t info{};
  // Fails when the child has already been reaped, which counts as not running.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  // With WNOHANG, a child that has not exited gives success and leaves si_pid at 0.
  return info.si_pid == 0;
}

// Runs `argv` through a shell and returns its stdout and stderr together. The NAME=VALUE entries
// of `environment` go in front as arguments of env, so they hold for this one command.
std::string runOrDie(const std::vector<std::string>& argv,
                     const std::vector<std::string>& environment) {
  std::vector<std::string> full = {"env"};
  full.insert(full.end(), environment.begin(), environment.end());
  full.insert(full.end(), argv.begin(), argv.end());
  std::string command;
  for (const std::string& argument : full) {
    command += "'";
    for (char c : argument) {
      if (c == '\'') {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        command += "'\\''";
      } else {
        command += c;
      }
    }
    command += "' ";
  }
  // With an empty stdin, a tool that reads an answer from it gets end of file instead of waiting;
  // the merged stderr puts the tool's complaint into the failure message.
  command += "</dev/null 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) failSetup("cannot run " + argv[0]);
  std::string output;
  char buffer[4096];
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
  // The wait status is nonzero for a failing exit code, for a signal and for a program that the
  // shell could not find.
  int status = ::pclose(pipe);
  if (status != 0) failSetup(command + " failed:\n" + output);
  return output;
}

// Lets the kernel choose by binding to port 0, then releases the socket. It never listened or
// connected, so nothing lingers on the port, but nothing reserves it either: the caller should
// start its server soon.
int freePort() {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    failSetup(std::string("cannot find a free port: ") + std::strerror(errno));
  }
  ::close(sock);
  return ntohs(address.sin_port);
}

void waitForPort(int port, const BackgroundProcess& server) {
  waitUntil(
      [port] {
        // Each attempt takes a new socket, because one whose connect failed cannot be portably
        // used again.
        int sock = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        bool connected = ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(sock);
        return connected;
      },
      server, "port " + std::to_string(port));
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  // A failed open leaves the stream in a failed state too, so this one check also covers a missing
  // directory.
  if (!file) failSetup("cannot write " + path);
}

// The order matters: the key must exist before ssh-add can load it, and the agent's socket before
// ssh-add can reach it. The key has an empty passphrase, so nothing prompts.
SshAgent::SshAgent() {
  socket_ = dir_.path().string() + "/agent.sock";
  std::string key = dir_.path().string() + "/key";
  runOrDie({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "quorvane-test", "-f", key});
  publicKey_ = trimmed(readText(key + ".pub"));
  // -D keeps the agent in the foreground. Otherwise it would fork, and the process held here would
  // end at once.
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"ssh-agent", "-D", "-a", socket_});
  waitUntil([this] { return std::filesystem::exists(socket_); }, *process_, "ssh-agent");
  runOrDie({"ssh-add", "-q", key}, {"SSH_AUTH_SOCK=" + socket_});
}

SshGitServer::SshGitServer(const std::vector<std::string>& authorizedKeys) {
  ensureGitUser();
  const std::string dir = dir_.path().string();
  // sshd reads the authorized keys as the user "git".
  ::chmod(dir.c_str(), 0755);
  std::string hostKeyFile = dir + "/host_key";
  runOrDie({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", hostKeyFile});
  std::istringstream publicLine(readText(hostKeyFile + ".pub"));
  std::string type, key;
  // The file holds type, key and comment; a known_hosts line needs the first two.
  publicLine >> type >> key;
  hostKey_ = type + " " + key;
  // The repositories belong to the test's user, not to "git": let git serve
  // them anyway.
  std::string keys;
  for (const std::string& line : authorizedKeys) {
    // sshd honours environment options only as far as PermitUserEnvironment allows, so these names
    // must match the GIT_CONFIG_* pattern in the configuration below. Git reads them as one
    // setting, number 0 of a count of 1.
    keys += std::string("environment=\"GIT_CONFIG_COUNT=1\",environment=\"GIT_CONFIG_KEY_0=safe.directory\","
            "environment=\"GIT_CONFIG_VALUE_0=*\"") +
            // A line with options of its own (a forced command, say) joins ours.
            (line.starts_with("ssh-") ? " " : ",") + line + "\n";
  }
  writeFile(dir + "/authorized_keys", keys);
  ::chmod((dir + "/authorized_keys").c_str(), 0644);

  port_ = freePort();
  // With StrictModes on, sshd would refuse an authorized_keys file whose directory belongs to
  // someone other than root or the user git. MaxStartups leaves room for many logins at the same
  // time.
  writeFile(dir + "/sshd_config",
            "Port " + std::to_string(port_) +
                "\n"
                "ListenAddress 127.0.0.1\n"
                "HostKey " + hostKeyFile +
                "\n"
                "PidFile none\n"
                "UsePAM no\n"
                "StrictModes no\n"
                "AuthorizedKeysFile " + dir +
                "/authorized_keys\n"
                "PubkeyAuthentication yes\n"
                "PasswordAuthentication no\n"
                "KbdInteractiveAuthentication no\n"
                "PermitRootLogin no\n"
                "PermitUserEnvironment GIT_CONFIG_*\n"
                "AllowUsers git\n"
                "MaxStartups 100\n"
                "LogLevel VERBOSE\n");
  // sshd executes itself again and therefore insists on being called by an absolute path. -D keeps
  // it in the foreground as our child, and -e sends its log to stderr, which ends up in sshd.log.
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"},
      dir + "/sshd.log");
  waitForPort(port_, *process_);
}

std::string SshGitServer::knownHostsLine() const {
  return "[127.0.0.1]:" + std::to_string(port_) + " " + hostKey_;
}

std::string SshGitServer::url(const std::string& absolutePath, const std::string& user) const {
  std::string userPart = user.empty() ? "" : user + "@";
  // The path follows the port directly, so it must begin with a slash.
  return "ssh://" + userPart + "127.0.0.1:" + std::to_string(port_) + absolutePath;
}

// An empty certificate selects plain HTTP, and an empty `user` leaves out the login arguments.
// Unlike sshd, this server is not given a port: it reports one through the port file, which
// therefore has to appear before port_ can be read.
HttpGitServer::HttpGitServer(const std::string& root, const std::string& user,
                             const std::string& password, const TlsIdentity& tls)
    : https_(!tls.certificate.empty()) {
  std::string portFile = dir_.path().string() + "/port";
  std::vector<std::string> argv = {"python3", supportScript("git-http-server"), "--root", root,
                                   "--port-file", portFile};
  if (!user.empty()) {
    argv.insert(argv.end(), {"--user", user, "--password", password});
  }
  if (https_) argv.insert(argv.end(), {"--cert", tls.certificate, "--key", tls.key});
  process_ = std::make_unique<BackgroundProcess>(argv, dir_.path().string() + "/server.log");
  waitUntil([&] { return std::filesystem::exists(portFile); }, *process_, "git-http-server");
  port_ = std::stoi(readText(portFile));
  waitForPort(port_, *process_);
}

std::string HttpGitServer::url(const std::string& pathBelowRoot,
                               const std::string& userInfo) const {
  std::string userPart = userInfo.empty() ? "" : userInfo + "@";
  return (https_ ? "https://" : "http://") + userPart + "127.0.0.1:" + std::to_string(port_) + "/" +
         pathBelowRoot;
}

// -nodes leaves the key without a passphrase, so issue() can sign unattended. CA:TRUE and
// keyCertSign are what let a client accept this certificate as an issuer.
TestCertificateAuthority::TestCertificateAuthority() {
  const std::string base = dir_.path().string() + "/ca";
  runOrDie({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", base + ".key", "-out", base + ".pem", "-days", "2", "-subj",
            "/CN=quorvane test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
            "keyUsage=critical,keyCertSign,cRLSign"});
}

std::string TestCertificateAuthority::bundle() const { return dir_.path().string() + "/ca.pem"; }

TlsIdentity TestCertificateAuthority::issue(const std::string& name, const std::string& altNames) {
  const std::string dir = dir_.path().string();
  const std::string base = dir + "/server" + std::to_string(++count_);
  // openssl x509 does not by default copy extensions from a request, so they are given to the
  // signing step in a file.
  writeFile(base + ".ext", "subjectAltName=" + altNames +
                               "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  runOrDie({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name});
  runOrDie({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", dir + "/ca.pem", "-CAkey",
            dir + "/ca.key", "-set_serial", std::to_string(1000 + count_), "-out", base + ".pem",
            "-days", "2", "-extfile", base + ".ext"});
  return TlsIdentity{base + ".pem", base + ".key"};
}

// The certificate is its own issuer, so a client that trusts only bundle() rejects it.
TlsIdentity TestCertificateAuthority::selfSigned(const std::string& name, const std::string& altNames) {
  const std::string base = dir_.path().string() + "/self" + std::to_string(++count_);
  runOrDie({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", base + ".key", "-out", base + ".pem", "-days", "2", "-subj",
            "/CN=" + name, "-addext", "subjectAltName=" + altNames});
  return TlsIdentity{base + ".pem", base + ".key"};
}

TempHome::TempHome(const std::vector<std::string>& knownHostsLines) {
  // Comes before setKnownHosts, since writing a file does not create its directory.
  std::filesystem::create_directories(dir_.path().string() + "/.ssh");
  setKnownHosts(knownHostsLines);
}

// Replaces the whole file, so earlier lines are gone; an empty list leaves an empty file.
void TempHome::setKnownHosts(const std::vector<std::string>& lines) {
  std::string content;
  for (const std::string& line : lines) content += line + "\n";
  writeFile(dir_.path().string() + "/.ssh/known_hosts", content);
}

}  // namespace quorvane::testing
