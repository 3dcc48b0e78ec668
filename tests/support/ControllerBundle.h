// Logic applications on the real controller, delivered as a bundle: the key tool signs the
// archive with the stand-ins' master key, which the controller trusts, and the archive goes to
// the working folder's "bundles" before the controller starts, which installs it at start. The
// points the logics publish are read with the app client through the stand-in router.
#pragma once

#include <jansson.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "AppReply.h"
#include "ChildProcess.h"
#include "CloudStandIns.h"
#include "TestSupport.h"

namespace vorn_test {

class ControllerBundle {
public:
  // keys: the app client's keys folder; device: the controller's device id.
  ControllerBundle(const cloud_test::CloudStandIns& standIns, std::string keys, std::string device)
      : standIns_(standIns), keys_(std::move(keys)), device_(std::move(device))
  {}

  // Makes "bundles/<id>.bundle" of the logic documents (member name: document text); true once
  // the key tool made it.
  bool Place(const std::string& id, const std::map<std::string, std::string>& logics) const
  {
    const std::string folder = "bundle-" + id;
    std::filesystem::create_directories(folder);
    WriteFile(folder + "/manifest.json", R"({"uuid":")" + id + R"(","name":"Integration","version":"1.0.0"})");
    for (const auto& [name, text] : logics)
      WriteFile(folder + "/" + name, text);
    std::filesystem::create_directories("bundles");
    ChildProcess tool;
    ChildProcess::Options options;
    options.out = ChildProcess::kNull;
    const bool made = tool.Start({BinaryPath("sim/vorn-keytool"), "bundle", standIns_.masterDer, standIns_.masterPublic,
                                  folder, "bundles/" + id + ".bundle"},
                                 options) &&
                      tool.Wait() == 0;
    std::filesystem::remove_all(folder);
    return made;
  }

  // A point's value text ("" when not read) through the session "VirtualDevice"; the network
  // is asked from the controller when none is given.
  std::string Value(const std::string& logic, const std::string& point, const std::string& network = "") const
  {
    std::vector<std::string> argv{BinaryPath("sim/vorn-app"),
                                  "--router",
                                  "127.0.0.1:" + std::to_string(standIns_.port),
                                  "--device",
                                  device_,
                                  "--session",
                                  "VirtualDevice",
                                  "--keys",
                                  keys_,
                                  "--master",
                                  standIns_.masterPublic,
                                  "--timeout",
                                  "40"};
    if (!network.empty()) argv.insert(argv.end(), {"--network", network});
    argv.insert(argv.end(), {"point", R"({"cmd":"get","id":")" + logic + "." + point + R"("})"});
    ChildProcess app;
    if (!app.Start(argv)) return "";
    const int status = app.Wait();
    app.Poll();
    auto [code, data] = AppReply(status, app.Output());
    const char* value = json_string_value(json_object_get(data, "value"));
    std::string text = code == 0 && value ? value : "";
    json_decref(data);
    return text;
  }

private:
  const cloud_test::CloudStandIns& standIns_;
  const std::string keys_, device_;
};

}  // namespace vorn_test
