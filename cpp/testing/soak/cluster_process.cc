/*
 * Launches the test cluster as a child process with the soak's fixed devices and volumes, sends it
 * control commands, and turns its text answers into descriptions of differences. Both comparisons
 * go through Command, so a refused query reaches the refusal callback and also comes back as a
 * difference. An empty string or an empty vector means that the two sides agree.
 */
#include "testing/soak/cluster_process.h"

#include <stdlib.h>

#include <sstream>

#include "testing/soak/fault_schedule.h"

namespace norvane::testing::soak {

bool ClusterProcess::Start(const std::string& path, const std::vector<std::string>& environment) {
  std::vector<std::string> arguments = {"--storage-devices", std::to_string(kDeviceCount)};
  for (const char* volume : kVolumes) {
    arguments.push_back("--volume");
    arguments.push_back(std::string("tenant/") + volume);
  }
  ChildOptions options;
  options.environment = environment;
  return process_.Start(path, arguments, kDeviceCount, nullptr, options);
}

bool ClusterProcess::Command(const std::string& command, std::vector<std::string>* lines) {
  std::string refusal;
  // The callback runs only when there is refusal text; any other failure shows just as the false
  // return.
  if (process_.CommandWithLines(command, lines, &refusal)) return true;
  if (!refusal.empty()) on_refusal_("the test cluster refused \"" + command + "\": " + refusal);
  return false;
}

std::string CompareStoredData(ClusterProcess* cluster, const std::string& volume, uint64_t file_id,
                              const std::string& acknowledged, const std::string& where) {
  std::vector<std::string> lines;
  if (!cluster->Command("file-data " + volume + " " + std::to_string(file_id), &lines) ||
      lines.empty()) {
    return where + ": no data from the storage device";
  }
  // The number starts at the sixth character of the first line; the hex digits of the later lines
  // start at the same column.
  const long long size = atoll(lines[0].c_str() + 5);
  std::string stored;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& hex = lines[i];
    for (size_t at = 5; at + 1 < hex.size(); at += 2) {
      // Takes lower-case digits only: "6a" gives 6 << 4 | 10, the byte 0x6a.
      auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
      stored += static_cast<char>(nibble(hex[at]) << 4 | nibble(hex[at + 1]));
    }
  }
  // A file that never had data may have no stripe file yet.
  if (size < 0 && acknowledged.empty()) return "";
  if (size != static_cast<long long>(acknowledged.size())) {
    return where + ": the storage device holds " + std::to_string(size) + " bytes, acknowledged " +
           std::to_string(acknowledged.size());
  }
  if (stored == acknowledged) return "";
  // Stops at the shorter of the two, so if one is a prefix of the other, the offset reported is
  // the shorter length.
  size_t first = 0;
  while (first < stored.size() && first < acknowledged.size() &&
         stored[first] == acknowledged[first]) {
    ++first;
  }
  return where + ": the storage device's bytes differ from the acknowledged ones from byte " +
         std::to_string(first);
}

std::vector<std::string> CompareNamespace(ClusterProcess* cluster, const std::string& volume,
                                          const NamespaceModel& expected) {
  std::vector<std::string> differences;
  std::vector<std::string> lines;
  // Returns at once, since comparing with an empty answer would report each expected path as
  // missing.
  if (!cluster->Command("namespace " + volume, &lines)) {
    differences.push_back("no namespace of volume " + volume + " from the test cluster");
    return differences;
  }
  // path -> "file id mode size" as the double holds it.
  std::map<std::string, std::string> held;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string word, id, mode, size, path;
    in >> word >> id >> mode >> size >> path;
    held[path] = id + " " + mode + " " + size;
  }
  for (const auto& [path, value] : expected) {
    const auto found = held.find(path);
    std::string want = value;
    // A wanted size of "?" takes over the size held: "12 40755 ?" against "12 40755 4096" becomes
    // "12 40755 4096", so only the file id and the mode can still differ.
    if (found != held.end() && want.size() >= 2 && want.compare(want.size() - 2, 2, " ?") == 0) {
      want = want.substr(0, want.size() - 1) + found->second.substr(found->second.rfind(' ') + 1);
    }
    if (found == held.end()) {
      differences.push_back(volume + ":" + path + " (" + value +
                            ") is missing in the metadata service");
    } else if (found->second != want) {
      differences.push_back(volume + ":" + path + " is \"" + found->second +
                            "\" in the metadata service, expected \"" + want +
                            "\" (file id, mode, size)");
    }
  }
  // The pass above sees expected paths only; this one finds the paths that nobody expected.
  for (const auto& [path, value] : held) {
    if (expected.count(path) == 0) {
      differences.push_back(volume + ":" + path + " (" + value +
                            ") is in the metadata service but was never made or was removed");
    }
  }
  return differences;
}

}  // namespace norvane::testing::soak
