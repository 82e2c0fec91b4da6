// A configured repository's remote, read once from its URI: what the
// repository pass, the fetch scheduler and its workers, the mirror and the
// checkout each need of it, so that none of them reads the URI again.
#pragma once

#include <string>

#include "support/error.h"

namespace quorvane {

// Where the Git client fetches from.
struct RemoteAddress {
  std::string scheme;  // "ssh", "http" or "https"
  std::string user;    // as written (still percent-encoded); empty when none
  std::string host;    // without the brackets of an IPv6 literal
  int port = 0;        // the explicit port, or the scheme's default (22, 80, 443)
  // The URL handed to the client: the URI itself, but for the short SSH form,
  // which becomes "ssh://USER@HOST/PATH", and an "@" of the user information,
  // written "%40" as the client reads it.
  std::string cloneUrl;
  // cloneUrl without its password (withoutPassword): the remote "origin"
  // that clones and mirrors record.
  std::string recorded;
};

class Remote {
 public:
  // Reads `uri` as configured. Accepted: "ssh://[user[:password]@]host[:port]/path",
  // "http://..." and "https://...", and the short SSH form "user@host:path",
  // which means the ssh URL of that user, host and path (one "/" after the
  // colon is dropped). Nothing fails here: what the URI cannot give stays the
  // error of the part that needs it, so that a bad URI fails at its
  // repository's turn, at the step that always failed on it.
  explicit Remote(std::string uri);

  // As configured, password included: only the fetch worker's request
  // carries it (fetch_protocol.h).
  const std::string& uri() const { return uri_; }

  // redactUrl(uri()): the URI as every line, state key, document and error
  // shows it.
  const std::string& shown() const { return shown_; }

  // The name of the work directory: repositoryName(uri()) (checkout_paths.h),
  // with its error; and the error of address() for an ambiguous password, so
  // that nothing named after a piece of a password is deleted or made.
  const Result<std::string>& workDirectoryName() const { return workDirectoryName_; }

  // Errors, the URI shown masked:
  //   "unsupported URL protocol: URI" for any other scheme, a plain path or a
  //   short form without a user;
  //   "cannot tell the password from the host in URI (write \"/\", \"?\" and
  //   \"#\" in a password as %2F, %3F and %23)" when hasAmbiguousPassword
  //   (support/url.h);
  //   "invalid URL: URI" for an empty host or a port that is not a number
  //   from 1 to 65535.
  const Result<RemoteAddress>& address() const { return address_; }

  // The name of the remote's entry in the object cache (object_cache.h): the
  // Git blob hash of the URI without its password, so that the password plays
  // no part in it.
  const std::string& cacheName() const { return cacheName_; }

 private:
  std::string uri_;
  std::string shown_;
  Result<std::string> workDirectoryName_;
  Result<RemoteAddress> address_;
  std::string cacheName_;
};

}  // namespace quorvane
