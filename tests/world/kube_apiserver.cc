/*
 * Runs a Python API server as a child process and talks to it over loopback HTTP. Construction
 * waits until the server has written its port, accepts connections and answers discovery, and then
 * writes a kubeconfig that points at it. After that, server operations go through control():
 * setters build a JSON body by hand, getters parse a list out of the answer, and a failure of
 * either ends in failSetup. The rest finds a real kubectl in a cache and links it into a private
 * bin directory, so that a child's PATH can pick it up.
 */
#include "world/kube_apiserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <simdjson.h>

#ifndef QUORVANE_KUBECTL_CACHE
#error "QUORVANE_KUBECTL_CACHE must name the kubectl cache of scripts/fetch-kubectl"
#endif

namespace quorvane::testing {
namespace {

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The items must already be JSON text: they are joined without quoting or checks, so one malformed
// item spoils the whole request body.
std::string jsonArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

// One HTTP/1.1 request to 127.0.0.1:port with "Connection: close"; returns
// the status code and fills `body`. 0 when the server could not be reached.
int httpRequest(int port, const std::string& method, const std::string& path,
                const std::string& requestBody, std::string& body) {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(sock);
    return 0;
  }
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(requestBody.size()) + "\r\n\r\n" + requestBody;
  // send may accept only part of the request, so the loop continues after what was taken.
  // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
  // end the test program.
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(sock, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(sock);
      return 0;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  char buffer[65536];
  // Reads until the server closes the connection, which the Connection: close header asks for; the
  // answer's own length header is not consulted.
  for (ssize_t n; (n = ::recv(sock, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, n);
  ::close(sock);
  std::size_t headEnd = response.find("\r\n\r\n");
  // A status line such as "HTTP/1.1 200 OK" has its code at offset 9, so 12 characters are the
  // least that can hold it; atoi stops at the space after the digits.
  if (headEnd == std::string::npos || response.size() < 12) return 0;
  body = response.substr(headEnd + 4);
  return std::atoi(response.c_str() + 9);
}

std::string field(simdjson::dom::element element, const char* name) {
  std::string_view value;
  if (element[name].get(value) != simdjson::SUCCESS) return "";
  return std::string(value);
}

}  // namespace

KubeApiServer::KubeApiServer() {
  std::string portFile = (dir_.path() / "port").string();
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"python3", std::string(QUORVANE_SOURCE_DIR) + "/tests/world/kube-apiserver",
                               "--port-file", portFile},
      (dir_.path() / "server.log").string());
  // The port file doubles as the start signal. A server that has died is reported at once with its
  // log, rather than after the full wait of about 200 pauses of 50 ms.
  for (int attempt = 0; !std::filesystem::exists(portFile); ++attempt) {
    if (!process_->running()) failSetup("kube-apiserver ended: " + readText(dir_.path() / "server.log"));
    if (attempt > 200) failSetup("kube-apiserver: no port after 10 seconds");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  port_ = std::stoi(readText(portFile));
  waitForPort(port_, *process_);
  // Answering, not only accepting: discovery works.
  std::string ignored;
  if (httpRequest(port_, "GET", "/api", "", ignored) != 200) failSetup("kube-apiserver does not answer /api");
  kubeconfig_ = dir_.path() / "kubeconfig";
  writeFile(kubeconfig_.string(),
            "apiVersion: v1\nkind: Config\nclusters:\n- name: test\n  cluster:\n    server: http://127.0.0.1:" +
                std::to_string(port_) +
                "\ncontexts:\n- name: test\n  context:\n    cluster: test\n    user: test\n"
                "current-context: test\nusers:\n- name: test\n  user: {}\n");
}

std::string KubeApiServer::control(const std::string& method, const std::string& path,
                                   const std::string& body) const {
  std::string answer;
  // An unreachable server shows up as status 0 and so fails here as well; callers get an answer
  // only with a 200.
  int status = httpRequest(port_, method, "/_control/" + path, body, answer);
  if (status != 200) {
    failSetup("kube-apiserver " + method + " /_control/" + path + ": status " + std::to_string(status) +
              ": " + answer);
  }
  return answer;
}

void KubeApiServer::reset() const { control("POST", "reset"); }

void KubeApiServer::seed(const std::vector<std::string>& objects) const {
  control("POST", "objects", "{\"objects\":" + jsonArray(objects) + "}");
}

namespace {

// The array `member` of a control GET's answer; unreadable ends the program.
simdjson::dom::array listOf(const KubeApiServer& server, simdjson::dom::parser& parser,
                            const std::string& path, const char* member) {
  // The resulting array points into the parser's own buffers, not into `answer`, so it outlives
  // this function but not the caller's parser. Parsing again with that parser would invalidate it.
  std::string answer = server.control("GET", path);
  simdjson::dom::array list;
  if (parser.parse(answer)[member].get(list) != simdjson::SUCCESS) {
    failSetup("kube-apiserver: unreadable answer to GET /_control/" + path + ": " + answer);
  }
  return list;
}

}  // namespace

std::string KubeApiServer::objectsJson() const {
  simdjson::dom::parser parser;
  return simdjson::to_string(listOf(*this, parser, "objects", "objects"));
}

std::vector<std::string> KubeApiServer::storedObjects() const {
  simdjson::dom::parser parser;
  std::vector<std::string> names;
  for (simdjson::dom::element object : listOf(*this, parser, "objects", "objects")) {
    simdjson::dom::element metadata = object["metadata"];
    std::string namespaceName = field(metadata, "namespace");
    // Gives "dev/ConfigMap/web" for a namespaced object and "Namespace/dev" for one without a
    // namespace.
    names.push_back((namespaceName.empty() ? "" : namespaceName + "/") + field(object, "kind") + "/" +
                    field(metadata, "name"));
  }
  // Sorting makes the result independent of the order in which the server lists its objects. It
  // compares bytes, so capitals come first: Namespace/dev precedes dev/ConfigMap/web.
  std::sort(names.begin(), names.end());
  return names;
}

void KubeApiServer::scriptStatus(const std::string& kind, const std::string& namespaceName,
                                 const std::string& name, const std::vector<std::string>& statuses) const {
  // The statuses are spliced in as JSON, whereas the other arguments are plain text and get
  // quoted.
  control("POST", "status",
          "{\"kind\":" + jsonString(kind) + ",\"namespace\":" + jsonString(namespaceName) +
              ",\"name\":" + jsonString(name) + ",\"statuses\":" + jsonArray(statuses) + "}");
}

void KubeApiServer::setLogs(const std::string& namespaceName, const std::string& pod,
                            const std::string& container, bool previous, const std::string& text) const {
  control("POST", "logs",
          "{\"namespace\":" + jsonString(namespaceName) + ",\"pod\":" + jsonString(pod) +
              ",\"container\":" + jsonString(container) + ",\"previous\":" + (previous ? "true" : "false") +
              ",\"text\":" + jsonString(text) + "}");
}

void KubeApiServer::addRule(const Rule& rule) const {
  // `patch` goes in as raw JSON, so it must be a valid value. It is left out when empty, since
  // nothing would follow its colon and the body would not parse.
  control("POST", "rules",
          "{\"method\":" + jsonString(rule.method) + ",\"path\":" + jsonString(rule.pathGlob) +
              ",\"query\":" + jsonString(rule.query) + ",\"status\":" + std::to_string(rule.status) +
              (rule.message.empty() ? "" : ",\"message\":" + jsonString(rule.message)) +
              (rule.patch.empty() ? "" : ",\"patch\":" + rule.patch) +
              ",\"delay\":" + std::to_string(rule.delaySeconds) + ",\"after\":" + std::to_string(rule.after) + ",\"count\":" + std::to_string(rule.count) +
              "}");
}

void KubeApiServer::deprecate(const std::string& groupVersion, const std::string& warning) const {
  control("POST", "deprecations",
          "{\"groupVersion\":" + jsonString(groupVersion) + ",\"warning\":" + jsonString(warning) + "}");
}

std::string KubeApiServer::Request::line() const {
  return method + " " + path + (query.empty() ? "" : "?" + query);
}

std::vector<KubeApiServer::Request> KubeApiServer::requests() const {
  simdjson::dom::parser parser;
  std::vector<Request> requests;
  for (simdjson::dom::element entry : listOf(*this, parser, "requests", "requests")) {
    double time = 0;
    if (entry["time"].get(time) != simdjson::SUCCESS) time = 0;
    requests.push_back({field(entry, "method"), field(entry, "path"), field(entry, "query"),
                        field(entry, "contentType"), field(entry, "accept"), field(entry, "body"), time});
  }
  return requests;
}

void KubeApiServer::resetRequests() const { control("POST", "requests/reset"); }

std::filesystem::path kubectlCache() {
  const char* cache = std::getenv("QUORVANE_KUBECTL_CACHE");
  // A variable that is set but empty counts as unset, and the path built in at compile time
  // applies.
  return cache != nullptr && *cache != '\0' ? cache : QUORVANE_KUBECTL_CACHE;
}

std::string realKubectlVersion() {
  const char* version = std::getenv("QUORVANE_KUBECTL_VERSION");
  if (version == nullptr || *version == '\0') {
    failSetup("QUORVANE_KUBECTL_VERSION is not set: name the real kubectl to run with (v1.20 or v1.35), "
              "as CTest does for e2e.realkube.v1.20 and e2e.realkube.v1.35");
  }
  return version;
}

RealKubectl::RealKubectl(const std::string& version, const KubeApiServer& server,
                         std::filesystem::path directory)
    : version_(version),
      binary_(kubectlCache() / version / "kubectl"),
      directory_(std::move(directory)),
      kubeconfig_(server.kubeconfig()) {
  if (::access(binary_.c_str(), X_OK) != 0) {
    failSetup("the real kubectl " + version + " is missing: no " + binary_.string() +
              "; run scripts/fetch-kubectl (scripts/test does) to fetch it");
  }
  std::filesystem::create_directories(directory_ / "bin");
  std::filesystem::path link = directory_ / "bin" / "kubectl";
  std::error_code ignored;
  // create_symlink throws when the name is taken, so a link left by an earlier object on the same
  // directory has to go first. remove deletes the link itself, not the cached binary it points to,
  // and finding nothing there is fine.
  std::filesystem::remove(link, ignored);
  std::filesystem::create_symlink(binary_, link);
}

// The private bin directory comes first so that its kubectl is found before one installed on the
// machine. The entries are only returned; this process's own environment stays unchanged.
std::map<std::string, std::string> RealKubectl::environment() const {
  const char* path = std::getenv("PATH");
  return {{"KUBECONFIG", kubeconfig_.string()},
          {"PATH", (directory_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}};
}

}  // namespace quorvane::testing
