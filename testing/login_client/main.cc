// login_client: posts one signed request to login_web and prints the reply and its sign check.
//
//   login_client --host 127.0.0.1 --port 8080 --public etc/keys/public.pem
//                --private etc/keys/private.pem --path /login
//                --data '{"login_type":1,"account":"alice","password":"secret"}'
//
// login_client --help lists the flags.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tarn/crypto/rsa/signer.h"
#include "testing/login_client/login_client.h"
#include "testing/support/help.h"

namespace {

// The defaults named here repeat the initial values in main; change both together.
const char* const kHelp =
    "usage: login_client [flags]\n"
    "\n"
    "Posts one signed request envelope to login_web and prints the reply's status and body, and\n"
    "whether its signature checks. Exits 0 when the status is 200 and the signature holds.\n"
    "\n"
    "  --host H        login_web's host (default 127.0.0.1)\n"
    "  --port N        login_web's port (default 8080)\n"
    "  --path P        the route (default /login); its message name is P without the slash\n"
    "  --data JSON     the request data (default {})\n"
    "  --public FILE   PEM public key that checks the reply's signature\n"
    "  --private FILE  PEM private key that signs the request\n"
    "  --padding P     PKCS (default) or PSS\n";

}  // namespace

// Exits with 2 for a command line it can't use, and with 1 for a key that fails to load or a post
// that gets no reply.
int main(int argc, char** argv) {
  std::string host = "127.0.0.1", path = "/login", data = "{}", pub, priv, padding = "PKCS";
  int port = 8080;
  // Must come before the count check: --help alone makes argc 2, which that check would reject.
  if (tarn::testenv::PrintedHelp(argc, argv, kHelp)) return 0;
  // Flags come in pairs after the program name, so a complete command line has an odd argc. With
  // --host h --port it is 4, and the message names --port, the last word.
  if (argc % 2 == 0) {
    std::fprintf(stderr, "login_client: %s wants a value (--help lists the flags)\n",
                 argv[argc - 1]);
    return 2;
  }
  // A flag given twice keeps its last value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--host")
      host = v;
    else if (k == "--port")
      port = std::atoi(v.c_str());
    else if (k == "--path")
      path = v;
    else if (k == "--data")
      data = v;
    else if (k == "--public")
      pub = v;
    else if (k == "--private")
      priv = v;
    else if (k == "--padding")
      padding = v;
    else {
      std::fprintf(stderr, "login_client: unknown flag %s (--help lists the flags)\n", k.c_str());
      return 2;
    }
  }
  std::shared_ptr<tarn::crypto::Signer> signer;
  // Either key file is enough to make a signer; with neither it stays null and the request goes
  // out unsigned.
  if (!pub.empty() || !priv.empty()) {
    using namespace tarn::crypto::rsa;
    auto s = NewSigner(
        {WithSignerPublicKey(pub), WithSignerPrivateKey(priv), WithSignerPadding(padding)});
    // The signer keeps its load error inside, so it is asked for before the signer is used.
    if (s->Err()) {
      std::fprintf(stderr, "key: %s\n", s->Err().Text().c_str());
      return 1;
    }
    signer = s;
  }
  login_client::Client c(host, port, signer);
  // /login gives login and /a/b gives a/b, while a path of one character is kept whole so that the
  // message name isn't empty.
  std::string message = path.size() > 1 ? path.substr(1) : path;
  auto [reply, err] = c.Post(path, message, data);
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::printf("%d %s\n", reply.status, reply.body.c_str());
  // Printed only when a check took place, since a null signErr would otherwise read as ok.
  if (reply.parsed && signer) {
    std::printf("sign: %s\n", reply.signErr ? reply.signErr.Text().c_str() : "ok");
  }
  return reply.status == 200 && !reply.signErr ? 0 : 1;
}
