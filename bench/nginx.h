#pragma once

// nginx serving a folder over HTTPS (HTTP/1.1 and h2) on a loopback port, as a benchmark's anchor
// in the same run: a P-256 key like the daemon's, TLS 1.2 and 1.3 with the daemon's TLS 1.3
// suites, large reads of the file, one process, no logs. Only the benchmarks use it, and only when
// it is installed
// (`scripts/setup --bench`); a benchmark prints its rows without the anchor otherwise.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo::bench {

inline constexpr const char* kNginx = "/usr/sbin/nginx";

// User and system CPU seconds that process `pid` has used so far.
inline double cpuSecondsOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto end_of_name = stat.rfind(')');
  if (end_of_name == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end_of_name + 2));
  std::string field;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> field;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / double(::sysconf(_SC_CLK_TCK));
}

class Nginx {
 public:
  // Serves `root` on 127.0.0.1:`port`; nothing (and a line on standard error saying why) when
  // nginx is not installed or does not start.
  static std::unique_ptr<Nginx> start(const std::string& root, uint16_t port) {
    if (::access(kNginx, X_OK) != 0) {
      std::fprintf(stderr, "nginx is not installed (scripts/setup --bench): no anchor\n");
      return nullptr;
    }
    std::unique_ptr<Nginx> nginx(new Nginx(port));
    const std::string dir = nginx->dir_.path();
    auto made = testing::run(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
         "/CN=bench", "-days", "1", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"},
        {});
    if (made.status != 0) {
      std::fprintf(stderr, "no certificate for nginx: %s\n", made.err.c_str());
      return nullptr;
    }
    std::ofstream(dir + "/nginx.conf") << "user root;\n"
                                          "worker_processes 1;\n"
                                          "error_log "
                                       << dir << "/error.log;\n"
                                       << "pid " << dir << "/nginx.pid;\n"
                                       << "events { worker_connections 64; }\n"
                                          "http {\n"
                                          "  access_log off;\n"
                                          // Over TLS the file goes through the TLS
                                          // library in any case: with sendfile on, nginx reads
                                          // it in small pieces whenever the client drains its
                                          // socket slowly, and the anchor was a third of what
                                          // it serves with large reads.
                                          "  sendfile off;\n"
                                          "  output_buffers 2 256k;\n"
                                          "  keepalive_requests 1000000;\n"
                                          "  default_type application/octet-stream;\n"
                                          "  client_body_temp_path "
                                       << dir << "/body;\n"
                                       << "  server {\n"
                                          "    listen 127.0.0.1:"
                                       << port << " ssl http2;\n"
                                       << "    ssl_certificate " << dir << "/cert.pem;\n"
                                       << "    ssl_certificate_key " << dir << "/key.pem;\n"
                                       << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
                                          "    ssl_conf_command Ciphersuites "
                                          "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:"
                                          "TLS_CHACHA20_POLY1305_SHA256;\n"
                                          "    root "
                                       << root << ";\n"
                                       << "  }\n"
                                          "}\n";
    nginx->process_ = std::make_unique<testing::Process>(
        kNginx,
        std::vector<std::string>{"-p", dir, "-c", dir + "/nginx.conf", "-g",
                                 "daemon off; master_process off;"},
        testing::EnvChanges{});
    if (!testing::wait_for_port(port)) {
      std::fprintf(stderr, "nginx did not start: %s\n", nginx->process_->err().c_str());
      return nullptr;
    }
    return nginx;
  }

  pid_t pid() const { return process_->pid(); }
  uint16_t port() const { return port_; }

 private:
  explicit Nginx(uint16_t port) : port_(port) {}

  uint16_t port_;
  testing::TempDir dir_;
  std::unique_ptr<testing::Process> process_;
};

}  // namespace tavlo::bench
