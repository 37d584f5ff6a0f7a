/*
 * Turns endpoint text into scheme, host, path and query, and back again. ParseEndpoint works on a
 * shrinking copy of the text, cutting off the fragment, the query, the scheme and the authority in
 * that order, so each step sees only what the earlier ones left. The query stays in its raw form,
 * and the secure flag is read from it last. NewEndpoint writes the flag into the query as well as
 * the field, so String carries it to whoever parses the text.
 */
#include "tarn/core/endpoint/endpoint.h"

#include <cctype>

namespace tarn::endpoint {
namespace {

Error ParseError(const std::string& text, const std::string& why) {
  return NewTextError("parse \"" + text + "\": " + why);
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query component decoding: "+" is a space, %XX a byte; a bad escape keeps the value undecoded.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      // Two hex digits make one byte: %74 is 7 * 16 + 4 = 116, the letter t. The index then skips
      // both digits.
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of key in a raw query.
std::string QueryValue(const std::string& raw, const std::string& key) {
  size_t pos = 0;
  while (pos <= raw.size()) {
    size_t amp = raw.find('&', pos);
    std::string part = raw.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = part.find('=');
    std::string k = Unescape(part.substr(0, eq));
    // The first match ends the search even without a value, so "is_secure&is_secure=true" gives an
    // empty text. Splitting on & and = comes before decoding, so an escaped %26 stays inside its
    // value.
    if (k == key) return eq == std::string::npos ? "" : Unescape(part.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

}  // namespace

std::string Endpoint::String() const {
  std::string s;
  if (!scheme_.empty()) s += scheme_ + ":";
  if (!scheme_.empty() || !host_.empty()) s += "//" + host_;
  s += path_;
  if (!rawQuery_.empty()) s += "?" + rawQuery_;
  return s;
}

Endpoint NewEndpoint(const std::string& scheme, const std::string& address, bool isSecure) {
  Endpoint e;
  e.scheme_ = scheme;
  e.host_ = address;
  e.isSecure_ = isSecure;
  e.rawQuery_ = std::string("is_secure=") + (isSecure ? "true" : "false");
  return e;
}

std::pair<Endpoint, Error> ParseEndpoint(const std::string& text) {
  // The cast matters where char is signed: a UTF-8 byte above 0x7f would be negative and count as
  // a control character.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return {Endpoint(), ParseError(text, "net/url: invalid control character in URL")};
    }
  }
  Endpoint e;
  std::string rest = text;
  // Fragment, then query.
  if (size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  if (size_t q = rest.find('?'); q != std::string::npos) {
    e.rawQuery_ = rest.substr(q + 1);
    rest.resize(q);
  }
  // Scheme: a letter, then letters, digits, "+", "-", "." up to the first ":".
  size_t i = 0;
  // A leading digit or a character outside the set ends the scan with no scheme and rest
  // untouched. A bare host name can pass for a scheme: "localhost:80" gives scheme "localhost" and
  // path "80".
  while (i < rest.size()) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) {
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
    } else if (c == ':') {
      if (i == 0) return {Endpoint(), ParseError(text, "missing protocol scheme")};
      e.scheme_ = rest.substr(0, i);
      for (char& ch : e.scheme_)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
      break;
    } else {
      break;
    }
    ++i;
  }
  if (e.scheme_.empty()) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string::npos) {
      return {Endpoint(), ParseError(text, "first path segment in URL cannot contain colon")};
    }
  }
  if (rest.rfind("//", 0) == 0) {
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string authority = rest.substr(0, end);
    e.path_ = end == std::string::npos ? "" : rest.substr(end);
    if (size_t at = authority.rfind('@'); at != std::string::npos)
      authority = authority.substr(at + 1);
    // A port, when present, is digits only.
    size_t colon = authority.rfind(':');
    size_t bracket = authority.rfind(']');
    // A colon starts a port only behind the bracket: "[::1]" has its last colon inside, so no port
    // is checked. An empty port, as in "h:", passes.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
      std::string port = authority.substr(colon + 1);
      for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          return {Endpoint(), ParseError(text, "invalid port \":" + port + "\" after host")};
        }
      }
    }
    if (!authority.empty() && authority[0] == '[' && bracket == std::string::npos) {
      return {Endpoint(), ParseError(text, "missing ']' in host")};
    }
    e.host_ = authority;
  } else {
    e.path_ = rest;
  }
  e.isSecure_ = QueryValue(e.rawQuery_, "is_secure") == "true";
  return {std::move(e), nullptr};
}

}  // namespace tarn::endpoint
