// service_replies OUT.json: the service's own replies to the requests the
// pages make, over the service double's index (service_double.h), written as
// one JSON object by name. The page tests' double (tests/ui/double.mjs)
// takes its reply shapes from it, so that a change of a reply in the
// service reaches the pages' tests with the next build.
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tests/double/service_double.h"
#include "tests/engine/hand_volume.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: service_replies OUT.json\n");
    return 2;
  }
  const auto state = vorna::testing::double_index();
  // Each sample: its name and the request, as the pages send them.
  const std::pair<const char*, const char*> requests[] = {
      {"status", R"({"id":1,"type":"status"})"},
      {"search", R"({"id":2,"type":"search","query":"budget","scope":null,"sort":"name","desc":false,"offset":0,"limit":200})"},
      {"search_not_found", R"({"id":3,"type":"search","query":"x","scope":"/nowhere/","sort":"name","desc":false,"offset":0,"limit":200})"},
      {"search_restart_required", R"({"id":4,"type":"search","query":"x","generation":7,"sort":"name","desc":false,"offset":200,"limit":200})"},
      {"size_volumes", R"({"id":5,"type":"size","scope":null,"view":"map"})"},
      {"size_map", R"({"id":6,"type":"size","scope":"/","view":"map"})"},
      {"size_bigfiles", R"({"id":7,"type":"size","scope":"/","view":"bigfiles"})"},
      {"size_lossy", R"({"id":10,"type":"size","scope":"/documents","view":"map"})"},
      {"duplicates", R"({"id":8,"type":"duplicates","scope":null,"offset":0,"limit":200,"exclude_paths":[]})"},
      {"bad_request", R"({"id":9,"type":"unknown"})"},
  };
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, request] : requests) {
    out[name] = nlohmann::json::parse(vorna::service::handle_request_bytes(*state, std::string(request)));
  }
  // A folder of more children than a size reply lists, for the shape of
  // what it leaves out.
  vorna::engine::testing::HandVolume wide("/");
  const uint32_t folder = wide.dir(0, "wide");
  for (int i = 0; i < 1001; ++i) wide.file(folder, "item-" + std::to_string(i), {.size = uint64_t(1000 + i)});
  out["size_omitted"] = nlohmann::json::parse(vorna::service::handle_request_bytes(
      *vorna::testing::worker_over(wide.take()), std::string(R"({"id":11,"type":"size","scope":"/wide","view":"map"})")));
  // A chain of nested folders with long names, whose deep rows pass the
  // reply's byte bound within one page: the shape of a page cut short. Only
  // its first rows are kept here.
  vorna::engine::testing::HandVolume chain("/");
  uint32_t at = 0;
  for (int level = 0; level < 600; ++level) at = chain.dir(at, "chain-" + std::to_string(level) + std::string(240, 'x'));
  nlohmann::json cut = nlohmann::json::parse(vorna::service::handle_request_bytes(
      *vorna::testing::worker_over(chain.take()),
      std::string(R"({"id":12,"type":"search","query":"chain-","sort":"path","offset":0,"limit":600})")));
  if (!cut.contains("cut")) {
    std::fprintf(stderr, "service_replies: the chain's page was not cut\n");
    return 1;
  }
  cut["rows"] = nlohmann::json::array({cut["rows"][0]});
  out["search_cut"] = std::move(cut);
  std::ofstream file(argv[1], std::ios::trunc);
  file << out.dump(1) << '\n';
  file.close();
  if (!file) {
    std::fprintf(stderr, "service_replies: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
