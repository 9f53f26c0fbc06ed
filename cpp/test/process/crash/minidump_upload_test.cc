// The upload of dumps to a local HTTPS endpoint (Python's http.server behind ssl, with a
// certificate of the test CA) that checks each form's signature itself with Python's hmac.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/base/clock.h"
#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"
#include "process/crash/minidump_upload.h"
#include "test/client/log/log_capture.h"
#include "test/client/log/logged_messages.h"
#include "testing/tls_test_material.h"

namespace norvane::testing {
namespace {

constexpr char kAccessKeyId[] = "AKIAIOSFODNN7EXAMPLE";
constexpr char kSecretAccessKey[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr char kBucket[] = "crash-dumps";

// Records every POST as <n>.json in its directory; answers 204, 200, or stalls ("stall": prints
// "stalled" and never answers).
constexpr char kServerScript[] = R"PY(
import base64, email.parser, email.policy, hashlib, hmac, http.server, json, os, ssl, sys, time
cert, key, mode, records, secret = sys.argv[1:6]
count = [0]

def sign(key, text):
    return hmac.new(key, text, hashlib.sha256).digest()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_POST(self):
        if mode == "stall":
            print("stalled", flush=True)
            time.sleep(3600)
            return
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + self.headers["Content-Type"].encode() + b"\r\n\r\n" + body)
        fields, order = {}, []
        for part in message.iter_parts():
            name = part.get_param("name", header="content-disposition")
            order.append(name)
            fields[name] = part.get_payload(decode=True)
        credential = fields["X-Amz-Credential"].decode()
        signing = sign(("AWS4" + secret).encode(), credential.split("/")[1].encode())
        for scope in (b"eu-central-1", b"s3", b"aws4_request"):
            signing = sign(signing, scope)
        record = {
            "order": order,
            "key": fields["key"].decode(),
            "credential": credential,
            "date": fields["X-Amz-Date"].decode(),
            "signature": fields["X-Amz-Signature"].decode(),
            "expected": hmac.new(signing, fields["Policy"], hashlib.sha256).hexdigest(),
            "policy": base64.b64decode(fields["Policy"]).decode(),
            "file_size": len(fields["file"]),
            "file_head": fields["file"][:4].decode(errors="replace"),
        }
        count[0] += 1
        with open(os.path.join(records, "%d.json" % count[0]), "w") as out:
            json.dump(record, out)
        self.send_response(int(mode))
        self.send_header("Content-Length", "0")
        self.end_headers()

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// The value of a gauge of the process's registry.
int64_t Gauge(const std::string& name) {
  const MetricSnapshot snapshot = MetricRegistry::GetInstance()->GetMetrics();
  const auto it = snapshot.find(name);
  if (it == snapshot.end()) return -1;
  return dynamic_cast<GaugeMetric*>(it->second)->Get();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

// The endpoint, a child process of the test, killed at the end.
class UploadEndpoint {
 public:
  UploadEndpoint(const std::string& directory, const std::string& mode)
      : records_(directory + "/records") {
    std::filesystem::create_directories(records_);
    CertificateRequest request;
    request.subject = {{"CN", "127.0.0.1"}};
    request.ip_addresses = {"127.0.0.1"};
    const TestCredentials server = authority_.Issue(request);
    ca_path_ = directory + "/ca.pem";
    WriteFile(ca_path_, authority_.credentials().certificate_pem);
    WriteFile(directory + "/server.pem", server.certificate_pem);
    WriteFile(directory + "/server.key", server.key_pem);
    WriteFile(directory + "/server.py", kServerScript);
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> args = {"/usr/bin/env",
                                     "python3",
                                     directory + "/server.py",
                                     directory + "/server.pem",
                                     directory + "/server.key",
                                     mode,
                                     records_,
                                     kSecretAccessKey};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = fdopen(out[0], "r");
    port_ = std::stoi(ReadLine());
  }
  ~UploadEndpoint() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    fclose(out_);
  }

  // The next line the endpoint prints; waits for it.
  std::string ReadLine() {
    char line[256] = {};
    if (fgets(line, sizeof(line), out_) == nullptr) return "";
    return std::string(line, strcspn(line, "\n"));
  }
  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> records;
    for (const auto& entry : std::filesystem::directory_iterator(records_)) {
      std::ifstream in(entry.path());
      records.push_back(nlohmann::json::parse(in));
    }
    return records;
  }
  std::string Settings() const {
    return "# the crash-dump endpoint\nendpoint = https://127.0.0.1:" + std::to_string(port_) +
           "/\nbucket = " + kBucket + "\naccess_key_id = " + kAccessKeyId +
           "\nsecret_access_key = " + kSecretAccessKey + "\nca_bundle = " + ca_path_ + "\n";
  }

 private:
  TestCertificateAuthority authority_;
  std::string records_;
  std::string ca_path_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
};

class MinidumpUploadTest : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1800000000;

  MinidumpUploadTest() : dumps_(directory_.path() + "/dumps") {
    std::filesystem::create_directories(dumps_);
    UseFakeClock();
    SetFakeTimeS(kNow);
  }
  ~MinidumpUploadTest() override {
    // No line of any test shows the secret.
    for (const std::string& line : logged_.Get()) {
      EXPECT_EQ(line.find(kSecretAccessKey), std::string::npos) << line;
    }
    UseRealClock();
  }

  // A dump file modified `age_s` seconds before the scan.
  std::string Dump(const std::string& name, int64_t age_s) {
    const std::string path = dumps_ + "/" + name;
    WriteFile(path, "MDMP" + std::string(3000, 'd'));
    struct timespec times[2] = {{kNow - age_s, 0}, {kNow - age_s, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    return path;
  }

  std::unique_ptr<MinidumpUpload> MakeUploader(const std::string& settings, mode_t mode = 0600) {
    const std::string path = directory_.path() + "/upload.conf";
    WriteFile(path, settings, mode);
    return std::make_unique<MinidumpUpload>(dumps_, true, path);
  }

  LoggedMessages logged_;
  TempDir directory_;
  std::string dumps_;
};

TEST_F(MinidumpUploadTest, DumpsFiveMinutesToThirtyDaysOldArePostedSignedAndMarked) {
  UploadEndpoint endpoint(directory_.path(), "204");
  Dump("young.dmp", 299);
  const std::string five_minutes = Dump("five-minutes.dmp", 300);
  const std::string thirty_days = Dump("thirty-days.dmp", 2592000);
  Dump("too-old.dmp", 2592001);
  Dump("future.dmp", -10);
  Dump("x.processed", 300);
  Dump("name.dmp.old", 300);
  auto uploader = MakeUploader(endpoint.Settings());
  uploader->CheckMinidumps();
  // Counted before the uploads: five dumps, one processed file.
  EXPECT_EQ(Gauge("/client/minidumps/detected"), 5);
  EXPECT_EQ(Gauge("/client/minidumps/detected_total"), 6);
  uploader->CheckMinidumps();
  EXPECT_EQ(Gauge("/client/minidumps/detected"), 3);
  EXPECT_EQ(Gauge("/client/minidumps/detected_total"), 6);

  std::set<std::string> keys;
  for (const nlohmann::json& record : endpoint.Records()) {
    SCOPED_TRACE(record.dump());
    keys.insert(record["key"].get<std::string>());
    const std::string signature = record["signature"];
    EXPECT_TRUE(std::regex_match(signature, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(signature, record["expected"].get<std::string>());
    const std::string date = record["date"];
    EXPECT_EQ(date.size(), 16u);
    EXPECT_EQ(record["credential"].get<std::string>(),
              std::string(kAccessKeyId) + "/" + date.substr(0, 8) + "/eu-central-1/s3/aws4_request");
    const std::string policy = record["policy"];
    EXPECT_THAT(policy, ::testing::EndsWith("    {\"x-amz-date\": \"" + date + "\"}\n]}\n"));
    EXPECT_THAT(policy, ::testing::HasSubstr("{\"bucket\": \"crash-dumps\"}"));
    EXPECT_EQ(record["file_size"].get<int>(), 3004);
    EXPECT_EQ(record["file_head"].get<std::string>(), "MDMP");
    EXPECT_EQ(record["order"].front().get<std::string>(), "key");
    EXPECT_EQ(record["order"].back().get<std::string>(), "file");
  }
  EXPECT_EQ(keys, (std::set<std::string>{"five-minutes.dmp", "thirty-days.dmp"}));
  EXPECT_TRUE(std::filesystem::exists(five_minutes + ".processed"));
  EXPECT_TRUE(std::filesystem::exists(thirty_days + ".processed"));
  EXPECT_FALSE(std::filesystem::exists(five_minutes));
  EXPECT_TRUE(std::filesystem::exists(dumps_ + "/young.dmp"));
  EXPECT_TRUE(std::filesystem::exists(dumps_ + "/too-old.dmp"));
  EXPECT_THAT(logged_.Get(),
              ::testing::Contains("Uploaded minidump " + five_minutes + " to Norvane."));
  EXPECT_THAT(logged_.Get(), ::testing::Contains(::testing::StartsWith(
                                 "Found minidump in \"" + five_minutes + "\" from former crash at ")));
}

TEST_F(MinidumpUploadTest, AnAnswerOtherThan204LeavesTheDumpForTheNextScan) {
  UploadEndpoint endpoint(directory_.path(), "200");
  const std::string dump = Dump("x.dmp", 600);
  auto uploader = MakeUploader(endpoint.Settings());
  uploader->CheckMinidumps();
  LoggedMessages second_scan;
  uploader->CheckMinidumps();
  EXPECT_EQ(endpoint.Records().size(), 2u);
  // Only the first scan tells of the dumps it finds.
  EXPECT_THAT(second_scan.Get(),
              ::testing::Not(::testing::Contains(::testing::StartsWith("Found minidump in "))));
  EXPECT_TRUE(std::filesystem::exists(dump));
  EXPECT_FALSE(std::filesystem::exists(dump + ".processed"));
  EXPECT_THAT(logged_.Get(),
              ::testing::Contains("Minidump upload to Norvane failed with HTTP code 200"));
}

TEST_F(MinidumpUploadTest, WithTheUploadFlagOffDumpsAreOnlyCountedAndLogged) {
  UploadEndpoint endpoint(directory_.path(), "204");
  const std::string dump = Dump("x.dmp", 600);
  auto uploader = MakeUploader(endpoint.Settings());
  uploader->SetUploadEnabled(false);
  uploader->CheckMinidumps();
  EXPECT_TRUE(endpoint.Records().empty());
  EXPECT_TRUE(std::filesystem::exists(dump));
  EXPECT_EQ(Gauge("/client/minidumps/detected"), 1);
  EXPECT_THAT(logged_.Get(), ::testing::Contains(::testing::StartsWith(
                                 "Found minidump in \"" + dump + "\" from former crash at ")));
}

TEST_F(MinidumpUploadTest, APlantedSymbolicLinkAndALockedDumpAreNeverSent) {
  UploadEndpoint endpoint(directory_.path(), "204");
  const std::string secret_file = directory_.path() + "/private-key";
  WriteFile(secret_file, "not for upload");
  const std::string link = dumps_ + "/x.dmp";
  ASSERT_EQ(symlink(secret_file.c_str(), link.c_str()), 0);
  struct timespec times[2] = {{kNow - 600, 0}, {kNow - 600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, link.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  // A dump that another process holds locked is left to it.
  const std::string locked = Dump("locked.dmp", 600);
  const int lock_fd = open(locked.c_str(), O_RDONLY);
  ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);
  auto uploader = MakeUploader(endpoint.Settings());
  uploader->CheckMinidumps();
  close(lock_fd);
  EXPECT_TRUE(endpoint.Records().empty());
  EXPECT_THAT(logged_.Get(),
              ::testing::IsSupersetOf({"Could not open minidump " + link,
                                       "Could not lock minidump " + locked}));
}

TEST_F(MinidumpUploadTest, WithoutUsableKeysNothingIsUploaded) {
  Dump("x.dmp", 600);
  const std::string settings = std::string("endpoint = https://127.0.0.1:1/\nbucket = b\n") +
                               "access_key_id = " + kAccessKeyId + "\nsecret_access_key = " +
                               kSecretAccessKey + "\n";
  struct Case {
    std::string text;
    mode_t mode;
    std::string why;
  };
  const std::string path = directory_.path() + "/upload.conf";
  const Case cases[] = {
      {settings, 0644, path + " must be a regular file of root, readable by its owner only"},
      {"endpoint = https://127.0.0.1:1/\n", 0600, path + " holds no keys"},
      {settings + "password = x\n", 0600, path + ": line 5 is not a known \"name = value\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    LoggedMessages logged;
    auto uploader = MakeUploader(c.text, c.mode);
    uploader->CheckMinidumps();
    EXPECT_THAT(logged.Get(), ::testing::Contains("Minidumps are counted but not uploaded: " + c.why));
    EXPECT_TRUE(std::filesystem::exists(dumps_ + "/x.dmp"));
  }
}

TEST_F(MinidumpUploadTest, StoppingDuringAStalledTransferReturnsWithinASecond) {
  UploadEndpoint endpoint(directory_.path(), "stall");
  Dump("x.dmp", 600);
  auto uploader = MakeUploader(endpoint.Settings());
  uploader->RunMinidumpCheck();
  ASSERT_EQ(endpoint.ReadLine(), "stalled");
  const auto start = std::chrono::steady_clock::now();
  uploader.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_THAT(logged_.Get(),
              ::testing::IsSupersetOf({"Interrupting Minidump upload through client shutdown.",
                                       "Minidump upload to Norvane was interrupted."}));
  EXPECT_TRUE(std::filesystem::exists(dumps_ + "/x.dmp"));
}

TEST(MinidumpUploadPolicyTest, PolicyDocumentEndsInANewline) {
  const std::string policy =
      MinidumpUpload::PolicyDocument("b", "K/20260101/eu-central-1/s3/aws4_request",
                                     "20260101T000000Z");
  EXPECT_THAT(policy, ::testing::StartsWith(
                          "{ \"expiration\": \"2050-12-30T12:00:00.000Z\",\n  \"conditions\": [\n"
                          "    {\"bucket\": \"b\"},\n    [\"starts-with\", \"$key\", \"\"],\n"));
  EXPECT_THAT(policy, ::testing::EndsWith(
                          "    {\"x-amz-credential\": \"K/20260101/eu-central-1/s3/aws4_request\"},\n"
                          "    {\"x-amz-date\": \"20260101T000000Z\"}\n]}\n"));
}

}  // namespace
}  // namespace norvane::testing
