#include "client/status/nfs_status_page.h"

#include <exception>
#include <fstream>
#include <sstream>

#include "client/base/html.h"

namespace norvane {
namespace {

constexpr char kConfigurationFile[] = "/etc/norvane/nfs.cfg";
constexpr char kLogFile[] = "/var/log/norvane/nfs.log";
constexpr int64_t kTailBytes = 51200;

}  // namespace

NfsStatusPage::NfsStatusPage() : StatusServerPage("/nfs", "NFS") {}

NfsStatusPage::~NfsStatusPage() = default;

std::string NfsStatusPage::GenerateStatusPage(const std::string& sub_path) const {
  return std::string("<h2>NFS Gateway - Ganesha Config and Log</h2>") + "<p><b>Note: </b>" +
         "This status page only reads files from default paths. " +
         "The files shown may not be the ones used by this actual instance " +
         " of the NFS gateway.</p>" + "<h3>Configuration file:</h3>\n<pre>" +
         EscapeHtml(ReadFileTail(kConfigurationFile, kTailBytes)) + "</pre>\n\n" +
         "<h3>Log file:</h3>\n<pre>" + EscapeHtml(ReadFileTail(kLogFile, kTailBytes)) + "</pre>";
}

std::string ReadFileTail(const std::string& path, int64_t max_bytes) {
  std::ifstream file;
  file.exceptions(std::ifstream::badbit);
  try {
    file.open(path);
  } catch (const std::exception&) {
    return "Could not open file \"" + path + "\"";
  }
  if (!file.is_open()) {
    return "Could not open file \"" + path + "\"";
  }
  std::ostringstream text;
  try {
    file.seekg(0, std::ios::end);
    const int64_t size = file.tellg();
    if (size < 0) {
      throw std::ios_base::failure("the file has no size");
    }
    text << "\"" << path << "\"";
    if (size > max_bytes) {
      file.seekg(size - max_bytes);
      text << ", last " << max_bytes << " of " << size;
    } else {
      file.seekg(0);
      text << ", " << size;
    }
    text << " bytes:\n";
    std::string line;
    while (true) {
      text << "\n";
      if (!std::getline(file, line)) {
        break;
      }
      text << line;
    }
  } catch (const std::exception& e) {
    text << "Failed to read from file \"" << path << "\": " << e.what();
  }
  return text.str();
}

}  // namespace norvane
