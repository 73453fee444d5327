// Shared set-up of the QAXI server tests: one runtime per test process under a temporary
// HVN_ROOT (also the working directory), certificate folders made at start, NH, STAT, QCNF
// and QAXI started as the supervisor starts them, the QAXI TLS port on a free port, captured
// log lines, and a TLS client of the tests.
#pragma once
#include <openssl/ssl.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vni_test {

constexpr int kWait = 60000;  // generous: CI runs the tests in parallel under sanitizers

uint16_t port();                             // the QAXI TLS port
std::string certs(const std::string& name);  // a certificate folder: good, passphrase, nocacert
std::string pass_file();                     // the pass phrase of the folder "passphrase"
std::string attr_key();                      // the attribute cipher's key pair (PEM, 0600)
// The built-in administrator "hvn" starts with this password (HVN_ADMIN_PASSWORD).
constexpr const char kAdminPassword[] = "Qx7-admin-Pw.93";

// ---- log lines (bodies) of every key at or above its level
bool wait_log(const std::string& text, int timeout_ms = kWait);
int count_log(const std::string& text);
std::vector<std::string> logs_with(const std::string& text);
void clear_log();

// The QAXI key's level for one test.
class QaxiLevel {
 public:
  explicit QaxiLevel(int level);
  ~QaxiLevel();

 private:
  int saved_;
};

// Environment variables of the settings for one test (a NULL value unsets one); the
// settings are read anew, and again with the old values at the end.
class Settings {
 public:
  Settings(std::initializer_list<std::pair<const char*, const char*>> vars);
  ~Settings();

 private:
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

// Rebuilds the server's TLS context from server.pem (as a start without a configured
// certificate does) and waits until it is in use.
void refresh_tls();

// ---- a TLS client
class Client {
 public:
  struct Options {
    const char* host = "127.0.0.1";
    const char* source = nullptr;   // local IPv4 address to connect from
    int version = 0;                // TLS1_2_VERSION, TLS1_3_VERSION; 0: either
    const char* ciphers = nullptr;  // TLS 1.2 cipher list
    int rcvbuf = 0;                 // receive buffer in bytes, 0: the system's
    bool handshake = true;          // false: TCP only
  };
  Client() : Client(Options{}) {}
  explicit Client(const Options& o);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return ok_; }
  // Writes all bytes (one TLS record per write call of at most 16 KiB); false when the
  // connection failed or did not take them within the time.
  bool Write(const std::string& bytes, int timeout_ms = kWait);
  // Writes what the connection takes now; the number of bytes, -1 when it failed.
  int TryWrite(const std::string& bytes);
  // Raw bytes on the TCP connection (a TLS handshake cut short).
  bool WriteRaw(const std::string& bytes);
  // The next answer or event: the bytes up to and including its LF NUL; "" when none came.
  std::string Read(int timeout_ms = kWait);
  // Whether the server closed the connection within the time (what came is dropped).
  bool WaitClosed(int timeout_ms = kWait);
  // An answer to a request, as proof that the connection works.
  bool Works();
  uint16_t LocalPort() const;
  // Reads that returned bytes so far: at most one TLS record each.
  size_t Records() const { return records_; }

 private:
  bool Handshake(int timeout_ms);
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  std::string buf_;
  size_t records_ = 0;
};

// Runs a program with standard input on /dev/null; its exit status (-1 when it did not end
// within the time) and its output.
int run(const std::vector<std::string>& argv, std::string* output = nullptr,
        int timeout_ms = kWait);
// openssl s_client against the QAXI port with the given options; true when it connected.
bool s_client(const std::string& host, const std::vector<std::string>& options,
              std::string* output = nullptr);

}  // namespace vni_test
