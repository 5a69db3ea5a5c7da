// tests/updates/update_test_support.h: a signing key of the tests' own (in
// minisign's format) and a local HTTPS server with a certificate authority
// made for the test run.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/captured_run.h"
#include "platform/fd.h"

// The process environment, passed whole to the spawned server.
extern char** environ;

namespace vorna::testsupport {

// libsodium's encoded length counts a terminating NUL, which the resize drops: 42 bytes encode to
// 56 characters plus that NUL.
inline std::string base64(const unsigned char* p, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Lowercase hex of the 32-byte digest; the buffer holds the 64 digits and the NUL that
// sodium_bin2hex writes.
inline std::string sha256_hex(std::string_view data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char hex[2 * sizeof d + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

// An Ed25519 key in minisign's layout, signing as minisign does.
class TestKey {
 public:
  // Each key gets a fresh keypair and a random 8-byte key id; sodium_init must succeed before any
  // of it.
  TestKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk_.data(), sk_.data());
    randombytes_buf(id_.data(), id_.size());
  }
  // The 56-character public key text.
  [[nodiscard]] std::string public_text() const {
    // 'Ed', the key id and the 32-byte public key make 42 bytes, which base64 turns into 56
    // characters.
    std::vector<unsigned char> raw = {'E', 'd'};
    raw.insert(raw.end(), id_.begin(), id_.end());
    raw.insert(raw.end(), pk_.begin(), pk_.end());
    return base64(raw.data(), raw.size());
  }
  // Lets a second key present the same key id, so a signature can carry a matching id from a
  // different key.
  void take_id_of(const TestKey& other) { id_ = other.id_; }

  // A signature file of four lines. Prehashed ("ED": the BLAKE2b-512 digest
  // is signed) unless `legacy` ("Ed": the bytes themselves).
  [[nodiscard]] std::string sign(std::string_view data, const std::string& trusted_comment, bool legacy = false) const {
    // The second line is the two-byte algorithm tag, the key id and the 64-byte signature; the
    // last line signs that signature followed by the trusted comment, binding the comment to it.
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::array<unsigned char, 64> sig;
    if (legacy) {
      crypto_sign_detached(sig.data(), nullptr, bytes, data.size(), sk_.data());
    } else {
      unsigned char digest[64];
      crypto_generichash(digest, sizeof digest, bytes, data.size(), nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, digest, sizeof digest, sk_.data());
    }
    std::vector<unsigned char> line2 = {'E', static_cast<unsigned char>(legacy ? 'd' : 'D')};
    line2.insert(line2.end(), id_.begin(), id_.end());
    line2.insert(line2.end(), sig.begin(), sig.end());
    std::vector<unsigned char> global(sig.begin(), sig.end());
    global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
    std::array<unsigned char, 64> global_sig;
    crypto_sign_detached(global_sig.data(), nullptr, global.data(), global.size(), sk_.data());
    return "untrusted comment: signature from the test key\n" + base64(line2.data(), line2.size()) +
           "\ntrusted comment: " + trusted_comment + "\n" + base64(global_sig.data(), global_sig.size()) + "\n";
  }

 private:
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_;
  std::array<unsigned char, 8> id_;
};

// Creates the file or replaces any earlier content.
inline void write_text(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for a file that another process writes.
inline bool wait_for_path(const std::string& path) {
  // Up to 3000 polls of 10 ms, about 30 seconds, before giving up.
  for (int i = 0; i < 3000; ++i) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Debian's python3 and its http.server over TLS, serving `root`:
//   /files/<name>     the file, with its length announced
//   /nolength/<name>  the file without a length, the end of the body is the close
//   /redirect/<name>  302 to http://127.0.0.1:<port>/files/<name>
//   /gated/<name>     makes <name>.requested, waits for <name>.release, then the file
constexpr const char* server_script = R"PY(
import http.server, os, socketserver, ssl, sys, time
root, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def log_message(self, *args):
        pass
    def send_file(self, name, announce):
        path = os.path.join(root, name)
        if not os.path.isfile(path):
            self.send_error(404)
            return
        data = open(path, "rb").read()
        self.send_response(200)
        if announce:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        kind, _, name = self.path.lstrip("/").partition("/")
        if kind == "files":
            self.send_file(name, True)
        elif kind == "nolength":
            self.send_file(name, False)
        elif kind == "redirect":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/files/%s" % (self.server.server_address[1], name))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "gated":
            open(os.path.join(root, name + ".requested"), "w").close()
            while not os.path.exists(os.path.join(root, name + ".release")):
                time.sleep(0.01)
            self.send_file(name, True)
        else:
            self.send_error(404)
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// Runs a program to its end; its standard output, or a test failure.
inline std::string run_tool(const std::string& path, const std::vector<std::string>& args) {
  // A failed run or a nonzero exit becomes a test failure that shows the program's error output;
  // the output is returned either way.
  std::string out;
  auto run = platform::run_captured(path, args, platform::OutputTarget{&out, nullptr}, 1 << 20);
  EXPECT_TRUE(run.has_value()) << path;
  if (run) {
    EXPECT_EQ(run->exit_code, 0) << path << ": " << run->err;
  }
  return out;
}

// Owns the python3 server process, started by the constructor and ended by the destructor, so it
// must not be copied.
class HttpsServer {
 public:
  // Makes a certificate authority and a certificate for 127.0.0.1 in
  // `dir`, and starts the server on `dir`/www. curl trusts the authority
  // through CURL_CA_BUNDLE.
  explicit HttpsServer(const std::string& dir) : www_(dir + "/www") {
    const std::string openssl = "/usr/bin/openssl";
    ::mkdir(www_.c_str(), 0755);
    // A self-signed authority valid for two days, made with a P-256 key and no passphrase.
    run_tool(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj",
                       "/CN=VornaFile test authority"});
    // The server's key and a signing request for 127.0.0.1.
    run_tool(openssl, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                       dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"});
    write_text(dir + "/ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    // curl matches an IP address against the certificate's subjectAltName, hence the IP entry in
    // ext.cnf.
    run_tool(openssl, {"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
                       "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile", dir + "/ext.cnf"});
    write_text(dir + "/server.py", server_script);
    ::setenv("CURL_CA_BUNDLE", (dir + "/ca.pem").c_str(), 1);
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(proxy);

    // The child's standard output goes to this pipe; the pipe is close-on-exec, and dup2 onto
    // descriptor 1 gives the child a copy without that flag.
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    platform::Fd out_read(out[0]), out_write(out[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    std::string py = "/usr/bin/python3", script = dir + "/server.py", cert = dir + "/server.pem",
                key = dir + "/server.key";
    char* argv[] = {py.data(), script.data(), www_.data(), cert.data(), key.data(), nullptr};
    // The server binds port 0, so the system picks a free port, and the script prints it as its
    // first line.
    EXPECT_EQ(::posix_spawn(&pid_, py.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's write end lets the read below end at EOF if the server exits before
    // printing.
    out_write.reset();
    std::string line;
    char c;
    while (::read(out_read.get(), &c, 1) == 1 && c != '\n') line += c;
    // An empty or non-numeric line gives 0, which fails the next check.
    port_ = std::atoi(line.c_str());
    EXPECT_GT(port_, 0) << "the test server did not start";
  }
  ~HttpsServer() {
    // SIGTERM, then wait, so no exited child is left unreaped.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // kind picks the server's route (files, nolength, redirect, gated); the same name is served
  // under each.
  [[nodiscard]] std::string url(std::string_view kind, std::string_view name) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(kind) + "/" + std::string(name);
  }
  // Publishes a file at /<kind>/<name>.
  void put(const std::string& name, std::string_view bytes) const { write_text(www_ + "/" + name, bytes); }
  // The served directory, where the gated route creates and awaits its marker files.
  [[nodiscard]] const std::string& www() const noexcept { return www_; }

 private:
  std::string www_;
  // -1 until posix_spawn stores the child's id; the destructor only signals a positive id.
  pid_t pid_ = -1;
  // 0 until the server reports its port.
  int port_ = 0;
};

}  // namespace vorna::testsupport
