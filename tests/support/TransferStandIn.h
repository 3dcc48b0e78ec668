// The file-transfer stand-in behind the stand-in router and key server of CloudStandIns: the
// server (sim/tolm-server, sharing the key server's root) and its HTTP store on loopback
// (tests/comm/http/http_peer.py --store), in plain HTTP and, when asked, in HTTPS with the
// test CA's "localhost" certificate. Under the test's folder: "store", the stored files and
// their keys.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "CloudStandIns.h"
#include "NetPeers.h"
#include "TestSupport.h"

namespace transfer_test {

struct TransferStandIn {
  TransferStandIn(cloud_test::CloudStandIns& standIns, const std::string& base)
      : cloud(standIns), store(base + "/store")
  {}

  std::string HttpUrl() const { return "http://127.0.0.1:" + std::to_string(httpPort) + "/store"; }
  std::string HttpsUrl() const { return "https://localhost:" + std::to_string(httpsPort) + "/store"; }

  // The store (plain; with `tls` the HTTPS one too) and the server; the router and key server
  // must run already.
  bool Start(bool tls = false)
  {
    std::filesystem::create_directories(store);
    const std::string peer = VORN_SOURCE_DIR "/tests/comm/http/http_peer.py";
    if (!http.Start({"/usr/bin/python3", peer, std::to_string(httpPort), "--store", store}) ||
        !net_test::WaitForTcp(httpPort))
      return false;
    if (tls) {
      const auto& certs = net_test::Certs();
      if (!https.Start(
              {"/usr/bin/python3", peer, std::to_string(httpsPort), certs.goodCert, certs.goodKey, "--store", store}) ||
          !net_test::WaitForTcp(httpsPort))
        return false;
    }
    return server.Start({vorn_test::BinaryPath("sim/tolm-server"), std::to_string(cloud.port), cloud.serverRoot,
                         cloud.masterDer, HttpUrl(), store}) &&
           server.WaitFor("ready", 30000);
  }

  // A command to the server, true once acknowledged.
  bool Command(const std::string& line, const std::function<void()>& pump)
  {
    server.Poll();
    const size_t from = server.Output().size();
    server.Send(line);
    return server.WaitFor("ok " + line.substr(0, line.find(' ')), 10000, pump, from);
  }

  cloud_test::CloudStandIns& cloud;
  const std::string store;
  const uint16_t httpPort = net_test::FreePort(SOCK_STREAM), httpsPort = net_test::FreePort(SOCK_STREAM);
  net_test::Peer http, https;
  vorn_test::ChildProcess server;
};

}  // namespace transfer_test
