// nginx serving a folder on loopback, over plain HTTP or, with a certificate, HTTPS: the
// download source of tests and benchmarks that fetch files as a web server hands them out.
// Under the given folder: "www" (the files served) and nginx's own configuration, logs and
// scratch.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "NetPeers.h"

namespace vorn_test {

struct StaticWeb {
  explicit StaticWeb(const std::string& base) : folder(base + "/nginx"), www(folder + "/www") {}
  ~StaticWeb() { peer.Stop(); }

  static bool Available() { return access("/usr/sbin/nginx", X_OK) == 0; }

  // With cert and key (PEM files) it serves HTTPS.
  bool Start(const std::string& cert = "", const std::string& key = "")
  {
    tls = !cert.empty();
    std::filesystem::create_directories(www);
    std::filesystem::create_directories(folder + "/tmp");
    std::ofstream(folder + "/nginx.conf")
        << "daemon off; master_process off; worker_processes 1; pid " << folder << "/nginx.pid;\n"
        << "error_log " << folder << "/error.log;\nevents { worker_connections 64; }\n"
        << "http { access_log off; client_body_temp_path " << folder << "/tmp; proxy_temp_path " << folder
        << "/tmp; fastcgi_temp_path " << folder << "/tmp; uwsgi_temp_path " << folder << "/tmp; scgi_temp_path "
        << folder << "/tmp;\n  server { listen 127.0.0.1:" << port
        << (tls ? " ssl; ssl_certificate " + cert + "; ssl_certificate_key " + key : std::string()) << "; root " << www
        << "; sendfile on; } }\n";
    return Available() &&
           peer.Start({"/usr/sbin/nginx", "-c", folder + "/nginx.conf", "-p", folder}, folder + "/nginx.log") &&
           net_test::WaitForTcp(port);
  }
  // The URL of a path below www; HTTPS names the host "localhost", as the test certificate does.
  std::string Url(const std::string& name) const
  {
    return (tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port) + "/" + name;
  }

  const std::string folder, www;
  const uint16_t port = net_test::FreePort(SOCK_STREAM);
  bool tls = false;
  net_test::Peer peer;
};

}  // namespace vorn_test
