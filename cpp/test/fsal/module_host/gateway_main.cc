// A second gateway for the module tests: the stand-in host with the module loaded, serving an
// export of a norvane-testcluster volume in a process of its own, driven by one command per line
// on its standard input, each answered with one line on its standard output:
//
//   fsal_module_gateway <module.so> <volume url> <log file> <options file>
//
//   open <name>                          opens (creates) a regular file read-write, closing the
//                                        one open before: "ok"
//   write <offset> <length> <id> <0|1>   writes PatternByte(<id>, offset) bytes, UNSTABLE (0) or
//                                        FILE_SYNC (1): "ok"
//   commit                               COMMIT of the whole file: "ok"
//   check <offset> <length> <id>         reads the range: "ok" when it holds the pattern of
//                                        <id>, "differs at <offset>" at its first other byte
//   write-for <offset> <length> <id> <s> rewrites the range UNSTABLE, without a COMMIT, again
//                                        and again for <s> seconds: "ok <writes>"
//   stream <offset> <piece> <every>      writes pieces of <piece> bytes one after the other from
//                                        <offset> (piece i with id i), UNSTABLE, with a COMMIT
//                                        after every <every> pieces, and after each acknowledged
//                                        COMMIT prints "committed <end>", the end of the pieces
//                                        it covers; until the process is killed
//   close                                closes the file: "ok"
//
// Failures answer "error <fsal major> <what>". It prints "ready" once the export is made, and
// ends (releasing the export) at the end of its input.

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "test/fsal/module_host/module_io_helpers.h"
#include "testing/ganesha_host/ganesha_host.h"

namespace norvane::testing {
namespace {

std::string Error(fsal_status_t status, const std::string& what) {
  return "error " + std::to_string(status.major) + " " + what;
}

class Gateway {
 public:
  Gateway(struct fsal_export* exp, struct fsal_obj_handle* root) : exp_(exp), root_(root) {}

  std::string Serve(const std::vector<std::string>& words) {
    const std::string& command = words[0];
    if (command == "open" && words.size() == 2) {
      // A file open before is closed first, as an NFS client closes and opens again to see
      // what others wrote.
      file_.reset();
      file_ = std::make_unique<OpenFile>(exp_, root_, words[1]);
      if (file_->status().major != ERR_FSAL_NO_ERROR) {
        const fsal_status_t status = file_->status();
        file_.reset();
        return Error(status, "open");
      }
      return "ok";
    }
    if (file_ == nullptr) return "error 0 no open file";
    if (command == "write" && words.size() == 5) {
      const uint64_t offset = std::stoull(words[1]);
      const std::string data = Pattern(Id(words[3]), offset, std::stoull(words[2]));
      const IoResult written = file_->Write(offset, data.data(), data.size(), words[4] == "1");
      if (!written.ok() || written.amount != data.size()) return Error(written.status, "write");
      return "ok";
    }
    if (command == "commit" && words.size() == 1) {
      const fsal_status_t status = file_->Commit();
      return status.major == ERR_FSAL_NO_ERROR ? "ok" : Error(status, "commit");
    }
    if (command == "check" && words.size() == 4) {
      const uint64_t offset = std::stoull(words[1]);
      const std::string expected = Pattern(Id(words[3]), offset, std::stoull(words[2]));
      std::string data(expected.size(), 'x');
      const IoResult read = file_->Read(offset, data.data(), data.size());
      if (!read.ok()) return Error(read.status, "read");
      for (size_t i = 0; i < data.size(); ++i) {
        if (i >= read.amount || data[i] != expected[i]) {
          return "differs at " + std::to_string(offset + i);
        }
      }
      return "ok";
    }
    if (command == "write-for" && words.size() == 5) {
      const uint64_t offset = std::stoull(words[1]);
      const std::string data = Pattern(Id(words[3]), offset, std::stoull(words[2]));
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(words[4]));
      int writes = 0;
      while (std::chrono::steady_clock::now() < end) {
        const IoResult written = file_->Write(offset, data.data(), data.size(), false);
        if (!written.ok()) return Error(written.status, "write");
        ++writes;
      }
      return "ok " + std::to_string(writes);
    }
    if (command == "stream" && words.size() == 4) {
      const uint64_t start = std::stoull(words[1]);
      const size_t piece = std::stoull(words[2]);
      const int every = std::stoi(words[3]);
      for (uint32_t i = 0;; ++i) {
        const uint64_t offset = start + i * piece;
        const std::string data = Pattern(i, offset, piece);
        const IoResult written = file_->Write(offset, data.data(), data.size(), false);
        if (!written.ok()) return Error(written.status, "write");
        if ((i + 1) % every != 0) continue;
        const fsal_status_t status = file_->Commit();
        if (status.major != ERR_FSAL_NO_ERROR) return Error(status, "commit");
        std::cout << "committed " << offset + piece << std::endl;
      }
    }
    if (command == "close" && words.size() == 1) {
      file_.reset();
      return "ok";
    }
    return "error 0 unknown command";
  }

  void End() { file_.reset(); }

 private:
  static uint32_t Id(const std::string& text) { return static_cast<uint32_t>(std::stoul(text)); }

  struct fsal_export* const exp_;
  struct fsal_obj_handle* const root_;
  std::unique_ptr<OpenFile> file_;
};

int Run(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: fsal_module_gateway <module.so> <volume url> <log file> <options file>\n";
    return 2;
  }
  GaneshaHost& host = GaneshaHost::Get();
  host.SetLogLevel(NIV_WARN);
  std::string error;
  struct fsal_module* module = host.LoadModule(argv[1], &error);
  if (module == nullptr) {
    std::cout << "error 0 " << error << std::endl;
    return 1;
  }
  const ConfigNode block{
      {{"volume_url", argv[2]}, {"log_file", argv[3]}, {"log_level", "INFO"}, {"cfg", argv[4]}}};
  struct fsal_export* exp = nullptr;
  const fsal_status_t created = host.CreateExport(module, block, "/export/volume", &exp);
  if (created.major != ERR_FSAL_NO_ERROR) {
    std::cout << Error(created, "create export") << std::endl;
    return 1;
  }
  struct fsal_obj_handle* root = nullptr;
  int result = 0;
  {
    HostRequest request;
    request.SetCaller(0, 0).SetExportPath("/export/volume").SetFsalExport(exp);
    const fsal_status_t looked_up = exp->exp_ops.lookup_path(exp, "/export/volume", &root, nullptr);
    if (looked_up.major != ERR_FSAL_NO_ERROR) {
      std::cout << Error(looked_up, "lookup_path") << std::endl;
      result = 1;
    } else {
      std::cout << "ready" << std::endl;
      Gateway gateway(exp, root);
      for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string word; in >> word;) words.push_back(word);
        if (words.empty()) continue;
        std::string answer;
        try {
          answer = gateway.Serve(words);
        } catch (const std::exception& e) {
          answer = std::string("error 0 ") + e.what();
        }
        std::cout << answer << std::endl;
      }
      gateway.End();
      root->obj_ops->release(root);
    }
  }
  exp->exp_ops.release(exp);
  return result;
}

}  // namespace
}  // namespace norvane::testing

int main(int argc, char** argv) { return norvane::testing::Run(argc, argv); }
