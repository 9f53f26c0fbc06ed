/*
 * Drives an HTTP server over real sockets and checks the exact bytes of its answers, which
 * connections it keeps or closes, which ports it binds and what it logs. A test usually starts a
 * server through the fixture, which routes requests to a shared recording handler, sends raw
 * request text from the test thread, and then compares the response and the list of recorded
 * paths. Handlers run on a server thread, so what they store is read only after a response or a
 * close has been seen. Options replace the host name, the port check and the bind result, or
 * shorten time-outs and limits, so that rare cases arise on demand.
 */
#include "client/http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/metrics/metric.h"
#include "client/metrics/metric_registry.h"
#include "client/status/http_answer.h"
#include "test/client/http/http_test_client.h"
#include "test/client/log/logged_messages.h"
#include "client/sync/mutex.h"

namespace norvane {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;
using testing::Exchange;
using testing::Get;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::HttpTestConnection;

// Answers "/abc" with "abc" as text, "/empty" with nothing, "/untyped" with a body and no type,
// "/throw" with an error, and every other path with the path itself as HTML. Records the paths.
class RecordingHandler {
 public:
  // Runs on a server's thread while a test may call paths() on its own. The path is recorded
  // before the answer is chosen, so a request for "/throw" is listed too, and a path missing from
  // the list means that the handler was not called for it.
  std::string operator()(const std::string& path, std::string* content_type) {
    {
      // The lock covers only the push. Building the answer touches no shared state, so the throw
      // below happens with the mutex free.
      MutexLock lock(&mutex_);
      paths_.push_back(path);
    }
    if (path == "/throw") {
      throw std::runtime_error("page failed");
    }
    // content_type is left as the server passed it in, which lets a test see what the server sends
    // when a handler names no type.
    if (path == "/untyped") {
      return "x";
    }
    if (path == "/empty") {
      *content_type = "text/html";
      // The type is set although the body is empty, so a test can tell that the server drops the
      // type in that case.
      return "";
    }
    if (path == "/abc") {
      *content_type = "text/plain";
      return "abc";
    }
    *content_type = "text/html";
    return path;
  }

  // Returns a copy made under the lock, so the caller can compare it while a server thread goes on
  // adding paths.
  std::vector<std::string> paths() {
    MutexLock lock(&mutex_);
    return paths_;
  }

 private:
  // Guards paths_, which server threads write and the test thread reads.
  Mutex mutex_;
  std::vector<std::string> paths_;
};

// A loopback address on which a test's server sees only the test's own connections. Every server
// that starts on this machine, another test program's too, first tries its candidate ports with a
// connection to 127.0.0.1; such a caller takes a place like any other, so the tests of which
// connection a new caller replaces serve here, where no such connection arrives.
constexpr char kSecludedAddress[] = "127.0.0.4";

// Gives each test its own handler_, since the test framework builds a new fixture for each test
// and the list of paths starts empty. A server declared in a test body is destroyed before the
// fixture, so the callable from Handler() does not outlive the handler_ it points to.
class HttpServerTest : public ::testing::Test {
 protected:
  // Starts `server` on a port of its own choice, answering through handler_.
  void Start(HttpServer* server) {
    // Port 0 leaves the choice of port to the server, so callers must ask GetPort() for the
    // number. An empty address means that the server binds to 127.0.0.1.
    server->Start("", 0, Handler());
    // A failed ASSERT in a helper leaves only the helper: the test is marked as failed, but its
    // body goes on.
    ASSERT_TRUE(server->IsStarted());
  }

  // Starts `server` as Start does, on kSecludedAddress.
  void StartSecluded(HttpServer* server) {
    server->Start(kSecludedAddress, 0, Handler());
    ASSERT_TRUE(server->IsStarted());
  }

  // The callable holds a pointer to the fixture and no handler of its own, so all servers started
  // with it record into the same handler_, and it must not be called after the fixture is gone.
  HttpRequestHandler Handler() {
    return [this](const std::string& path, std::string* content_type) {
      return handler_(path, content_type);
    };
  }

  RecordingHandler handler_;
};

TEST_F(HttpServerTest, AnswersWithExactlyTheStatusLineLengthTypeAndBody) {
  HttpServer server;
  Start(&server);
  // The whole response is compared, so an added header, another order of headers or a changed line
  // end fails here. Content-Length 3 is the length of "abc".
  EXPECT_EQ(Exchange(server.GetPort(), Get("/abc")),
            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain\r\n\r\nabc");
  // With no type from the handler, the Content-Type header is still sent, with an empty value
  // after the colon and space.
  EXPECT_EQ(Exchange(server.GetPort(), Get("/untyped")),
            "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Type: \r\n\r\nx");
}

TEST_F(HttpServerTest, EmptyBodyIsNotFoundWithoutContentType) {
  HttpServer server;
  Start(&server);
  // The handler set text/html for this path, yet the empty body turns the answer into a 404 and
  // the type is left out.
  EXPECT_EQ(Exchange(server.GetPort(), Get("/empty")),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(HttpServerTest, PathIsCutAtTheQueryAndNotDecoded) {
  HttpServer server;
  Start(&server);
  // The cut is at the first question mark: "/a?b?c" becomes "/a" and "/?" becomes "/". "/a%20b"
  // keeps its escape, so a handler has to compare paths in their encoded form.
  for (const char* target : {"/metrics?x=1", "/a%20b", "/a?b?c", "/?"}) {
    Exchange(server.GetPort(), Get(target));
  }
  EXPECT_THAT(handler_.paths(), ElementsAre("/metrics", "/a%20b", "/a", "/"));
}

TEST_F(HttpServerTest, OnlyGetAndPostReachTheHandler) {
  HttpServer server;
  Start(&server);
  const std::string not_allowed = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(Exchange(server.GetPort(), "HEAD /abc HTTP/1.1\r\n\r\n"), not_allowed);
  EXPECT_EQ(Exchange(server.GetPort(), "PUT /abc HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
            not_allowed);
  EXPECT_EQ(Exchange(server.GetPort(), "DELETE /abc HTTP/1.1\r\n\r\n"), not_allowed);
  // Checked before the POST below, which adds a path of its own. The three refused methods must
  // have left the list empty.
  EXPECT_TRUE(handler_.paths().empty());
  EXPECT_THAT(Exchange(server.GetPort(), "POST /abc HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
              HasSubstr("200 OK"));
  EXPECT_THAT(handler_.paths(), ElementsAre("/abc"));
}

// A POST carries its form (the token of a status page's command) to the handler, whole even when
// it arrives in pieces, and the connection goes on after it.
TEST_F(HttpServerTest, PostHandsItsFormToTheHandler) {
  HttpServer server;
  std::vector<std::string> seen;
  // Reads the form and the request flags inside the handler, the one place where they describe the
  // current request. The results go into one string per request, so that a single comparison
  // covers them.
  server.Start("", 0, [&seen](const std::string& path, std::string* content_type) {
    *content_type = "text/plain";
    seen.push_back(path + (IsAnsweringHttpPost() ? " post" : " get") + " token=" +
                   HttpPostField("token") + " note=" + HttpPostField("note") +
                   " request=" + (IsAnsweringHttpRequest() ? "yes" : "no"));
    return std::string("ok");
  });
  ASSERT_TRUE(server.IsStarted());
  // Covers the decoding rules in 25 bytes: "+" becomes a space, "%21" becomes "!", "%2F" becomes
  // "/", and the unfinished "%2" before the "&" stays as it is. The note is therefore "a b!%2" and
  // the token "T/1".
  const std::string form = "note=a+b%21%2&token=T%2F1";
  HttpTestConnection connection(server.GetPort());
  ASSERT_TRUE(connection.Send("POST /cmd HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                              std::to_string(form.size()) + "\r\n\r\n" + form.substr(0, 5)));
  // The first send ended after the five bytes "note=". The server has to wait for the other 20
  // that Content-Length announced before it can call the handler.
  ASSERT_TRUE(connection.Send(form.substr(5)));
  EXPECT_THAT(connection.ReadResponse(), HasSubstr("ok"));
  // A GET on the same connection shows two things: the form's bytes were consumed and not read as
  // a new request, and the fields of the earlier POST are gone.
  ASSERT_TRUE(connection.Send(Get("/page")));
  EXPECT_THAT(connection.ReadResponse(), HasSubstr("ok"));
  EXPECT_THAT(seen, ElementsAre("/cmd post token=T/1 note=a b!%2 request=yes",
                                "/page get token= note= request=yes"));
  // On the test thread no request is being answered, so the flags are false and a field reads as
  // empty, even though a form was handled a moment ago.
  EXPECT_FALSE(IsAnsweringHttpPost());
  EXPECT_FALSE(IsAnsweringHttpRequest());
  EXPECT_EQ(HttpPostField("token"), "");
}

TEST_F(HttpServerTest, RequestsWithABodyAreRefusedAndTheirConnectionClosed) {
  HttpServer server;
  Start(&server);
  const std::string too_large = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n";
  const std::string big_form = std::string(4097, 'x');
  // Each entry breaks one rule: a form of 4097 bytes, a length of twenty digits that does not fit
  // in 64 bits, a chunked POST, and a GET with a body in either form. The strings are spelled out
  // as std::string because a braced list in a loop needs elements of one type, and the first is
  // already a std::string.
  for (const std::string& request :
       {"POST /abc HTTP/1.1\r\nContent-Length: 4097\r\n\r\n" + big_form,
        std::string("POST /abc HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"),
        std::string("POST /abc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
        std::string("GET /abc HTTP/1.1\r\ncontent-length: 1\r\n\r\nx"),
        std::string("GET /abc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")}) {
    HttpTestConnection connection(server.GetPort());
    ASSERT_TRUE(connection.Send(request));
    // Only the first 80 characters go into a failure message, since the first request carries more
    // than 4000 bytes of filler.
    EXPECT_EQ(connection.ReadResponse(), too_large) << request.substr(0, 80);
    // The connection has to end here: body bytes that were not consumed would otherwise be read as
    // the start of the next request.
    EXPECT_TRUE(connection.WaitForClose()) << request.substr(0, 80);
  }
  EXPECT_TRUE(handler_.paths().empty());
}

// A page of another site whose name an attacker made resolve to this machine sends that name
// as its Host: such requests never reach the pages. The server's own address, "localhost", the
// local host name and the configured names do.
TEST_F(HttpServerTest, OnlyRequestsThatNameThisServerAreAnswered) {
  HttpServerOptions options;
  // A fixed name with a capital letter makes the result independent of the machine, and lets the
  // lower-case and upper-case entries below show that case is ignored.
  options.local_hostname = [] { return std::string("Gateway1"); };
  options.host_names = {"status.example.org"};
  HttpServer server(options);
  server.Start("127.0.0.1", 0, Handler());
  ASSERT_TRUE(server.IsStarted());
  // Known only after Start, and needed to build the Host values that carry the right port.
  const std::string port = std::to_string(server.GetPort());
  struct {
    std::string host;
    bool answered;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:" + port, true},
      {"localhost:" + port, true},
      {"LOCALHOST", true},
      {"gateway1:" + port, true},
      {"GATEWAY1.", true},
      {"status.example.org:" + port, true},
      {"attacker.example", false},
      {"attacker.example:" + port, false},
      {"gateway1.attacker.example:" + port, false},
      {"localhost.attacker.example", false},
      {"127.0.0.1.attacker.example", false},
      {"127.0.0.1:1", false},
      {"127.0.0.1:" + port + "0", false},
      {"127.0.0.2:" + port, false},
      {"[::1]:" + port, false},
      {"[127.0.0.1", false},
      {"", false},
      {":" + port, false},
  };
  testing::LoggedMessages logged;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string answer = Exchange(
        server.GetPort(), "GET /page HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    if (c.answered) {
      EXPECT_THAT(answer, HasSubstr("200 OK"));
    } else {
      EXPECT_THAT(answer, HasSubstr("421 Misdirected Request"));
      // The handler would echo the path as its body, so its absence shows that the refusal does
      // not come from the page.
      EXPECT_THAT(answer, Not(HasSubstr("/page")));
    }
  }
  size_t answered = 0;
  for (const auto& c : cases) answered += c.answered ? 1 : 0;
  // Seven of the cases are answered, and the handler must have been called exactly that often.
  EXPECT_EQ(handler_.paths().size(), answered);
  // A flood of such requests is logged, not once per request.
  size_t refusal_lines = 0;
  for (const std::string& line : logged.Get()) {
    if (line.find("addressed to a host that is not this server") != std::string::npos) {
      ++refusal_lines;
    }
  }
  // Twelve cases were refused above, and they share one line in the log.
  EXPECT_EQ(refusal_lines, 1U);
}

TEST_F(HttpServerTest, MalformedRequestsAreRefusedAndTheirConnectionClosed) {
  HttpServer server;
  Start(&server);
  // The requests in turn have no proper request line, no version, an unsupported version, a bare
  // line feed inside the target, a header without a colon, and a negative length.
  for (const char* request : {"GARBAGE\r\n\r\n", "GET /abc\r\n\r\n", "GET /abc HTTP/2.0\r\n\r\n",
                              "GET /a\nb HTTP/1.1\r\n\r\n", "GET /abc HTTP/1.1\r\nno colon\r\n\r\n",
                              "GET /abc HTTP/1.1\r\nContent-Length: -1\r\n\r\n"}) {
    HttpTestConnection connection(server.GetPort());
    ASSERT_TRUE(connection.Send(request));
    EXPECT_EQ(connection.ReadResponse(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        << request;
    // After a request that cannot be parsed, the place where the next one starts is unknown, so
    // the connection cannot be used further.
    EXPECT_TRUE(connection.WaitForClose()) << request;
  }
  EXPECT_TRUE(handler_.paths().empty());
}

TEST_F(HttpServerTest, KeepsTheConnectionForFurtherAndPipelinedRequests) {
  HttpServer server;
  Start(&server);
  HttpTestConnection connection(server.GetPort());
  ASSERT_TRUE(connection.Send(Get("/one")));
  EXPECT_THAT(connection.ReadResponse(), HasSubstr("\r\n\r\n/one"));
  // Three requests go out in one send. The server must keep the bytes that follow the first head
  // and answer in the order of arrival, without waiting for more input.
  ASSERT_TRUE(connection.Send(Get("/two") + Get("/three") + Get("/abc")));
  EXPECT_THAT(connection.ReadResponse(), HasSubstr("\r\n\r\n/two"));
  EXPECT_THAT(connection.ReadResponse(), HasSubstr("\r\n\r\n/three"));
  EXPECT_THAT(connection.ReadResponse(), HasSubstr("\r\n\r\nabc"));
  EXPECT_THAT(handler_.paths(), ElementsAre("/one", "/two", "/three", "/abc"));
}

TEST_F(HttpServerTest, ClosesTheConnectionWhenTheClientAsks) {
  HttpServer server;
  Start(&server);
  // The Connection header is read as a comma-separated list without regard to case, so "TE, Close"
  // counts as close. HTTP/1.0 closes by default, with no header needed.
  for (const char* request :
       {"GET /abc HTTP/1.1\r\nConnection: close\r\n\r\n",
        "GET /abc HTTP/1.1\r\nConnection: TE, Close\r\n\r\n", "GET /abc HTTP/1.0\r\n\r\n"}) {
    HttpTestConnection connection(server.GetPort());
    ASSERT_TRUE(connection.Send(request));
    EXPECT_THAT(connection.ReadUntilClosed(), HasSubstr("\r\n\r\nabc")) << request;
  }
  // HTTP/1.0 with keep-alive asked for keeps it.
  HttpTestConnection connection(server.GetPort());
  ASSERT_TRUE(connection.Send("GET /abc HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_THAT(connection.ReadResponse(), HasSubstr("abc"));
  ASSERT_TRUE(connection.Send(Get("/again")));
  EXPECT_THAT(connection.ReadResponse(), HasSubstr("/again"));
}

TEST_F(HttpServerTest, OversizeRequestClosesOnlyItsConnection) {
  HttpServer server;
  Start(&server);
  // Opened before the oversize requests and used again after them, to show that they end no
  // connection but their own.
  HttpTestConnection idle(server.GetPort());
  ASSERT_TRUE(idle.Send(Get("/before")));
  EXPECT_THAT(idle.ReadResponse(), HasSubstr("/before"));

  // Headers that never end.
  HttpTestConnection endless(server.GetPort());
  const std::string header = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  std::string request = "GET /abc HTTP/1.1\r\n";
  // The first line has 19 bytes and each header 1012, so the loop stops after 20 headers at 20259
  // bytes, well above the limit of 16384, and still without the blank line that would end the
  // head.
  while (request.size() < 20000) {
    request += header;
  }
  // The result of Send is not checked, because the server may close the connection before it has
  // taken all the bytes.
  endless.Send(request);
  EXPECT_TRUE(endless.WaitForClose());

  // A complete request whose head is too long.
  HttpTestConnection long_head(server.GetPort());
  // This head has 5 + 16384 + 13 = 16402 bytes. It is complete, so the refusal comes from its size
  // and not from a missing end.
  long_head.Send("GET /" + std::string(16384, 'a') + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(long_head.WaitForClose());

  // The limit counts the whole head: one that just fits is answered.
  const std::string fitting_start = "GET /fits HTTP/1.1\r\nX-Filler: ";
  // The start has 30 bytes and the closing line ends have 4, which leaves 16350 bytes of filler
  // for a head of exactly 16384. The assertion below guards this sum against later edits of the
  // start.
  const std::string fitting =
      fitting_start + std::string(16384 - fitting_start.size() - 4, 'f') + "\r\n\r\n";
  ASSERT_EQ(fitting.size(), 16384u);
  HttpTestConnection fits(server.GetPort());
  ASSERT_TRUE(fits.Send(fitting));
  EXPECT_THAT(fits.ReadResponse(), HasSubstr("\r\n\r\n/fits"));

  ASSERT_TRUE(idle.Send(Get("/after")));
  EXPECT_THAT(idle.ReadResponse(), HasSubstr("/after"));
  // Neither oversize request reached the handler.
  EXPECT_THAT(handler_.paths(), ElementsAre("/before", "/fits", "/after"));
}

TEST_F(HttpServerTest, HandlerErrorAnswersThatRequestWith500AndTheServerGoesOn) {
  HttpServer server;
  Start(&server);
  testing::LoggedMessages logged;
  HttpTestConnection connection(server.GetPort());
  ASSERT_TRUE(connection.Send(Get("/throw")));
  EXPECT_EQ(connection.ReadResponse(),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
  // Sent on the same connection: an exception from the handler costs one request its page, not the
  // connection or the server.
  ASSERT_TRUE(connection.Send(Get("/abc")));
  EXPECT_THAT(connection.ReadResponse(), HasSubstr("\r\n\r\nabc"));
  EXPECT_THAT(logged.Get(), Contains(HasSubstr("HTTP request for /throw failed: page failed")));
}

TEST_F(HttpServerTest, ANewCallerAboveTheLimitReplacesTheConnectionIdleLongest) {
  HttpServerOptions options;
  // Two places are the fewest that can hold one connection in the middle of a request and one idle
  // connection side by side, so the server has a choice to make.
  options.max_connections = 2;
  HttpServer server(options);
  StartSecluded(&server);
  // One connection in the middle of a request: it keeps its place.
  HttpTestConnection busy(server.GetPort(), kSecludedAddress);
  // The blank line is held back, so the head stays unfinished and the connection does not count as
  // idle.
  ASSERT_TRUE(busy.Send("GET /busy HTTP/1.1\r\n"));
  // An answered request proves the server has read the other's start, and leaves this one idle.
  HttpTestConnection first(server.GetPort(), kSecludedAddress);
  ASSERT_TRUE(first.Send(Get("/1")));
  // Reading the answer is a needed step: only then is this connection known to be idle between
  // requests, which makes it the one to be replaced.
  EXPECT_THAT(first.ReadResponse(), HasSubstr("/1"));

  HttpTestConnection second(server.GetPort(), kSecludedAddress);
  ASSERT_TRUE(second.Send(Get("/2")));
  EXPECT_THAT(second.ReadResponse(), HasSubstr("/2"));
  EXPECT_TRUE(first.WaitForClose());

  // The connection in the middle of a request goes on.
  ASSERT_TRUE(busy.Send("\r\n"));
  EXPECT_THAT(busy.ReadResponse(), HasSubstr("/busy"));

  // A connection that ends makes room for a new one without replacing anyone.
  ASSERT_TRUE(busy.Send("GET /bye HTTP/1.1\r\nConnection: close\r\n\r\n"));
  // Waiting for the close makes sure that the place is free before the next caller connects.
  // Otherwise that caller could push out the idle second connection.
  EXPECT_THAT(busy.ReadUntilClosed(), HasSubstr("/bye"));
  HttpTestConnection third(server.GetPort(), kSecludedAddress);
  ASSERT_TRUE(third.Send(Get("/3")));
  EXPECT_THAT(third.ReadResponse(), HasSubstr("/3"));
  // Second and third now hold the two places, so the second must still be open.
  ASSERT_TRUE(second.Send(Get("/2again")));
  EXPECT_THAT(second.ReadResponse(), HasSubstr("/2again"));
  // The order is that in which heads were completed: "/busy" began first but is recorded after
  // "/1" and "/2".
  EXPECT_THAT(handler_.paths(), ElementsAre("/1", "/2", "/busy", "/bye", "/3", "/2again"));
}

// A caller that has just connected may have its request on the way: a connection idle between
// requests gives way first, since its client sends the next request on a new connection.
TEST_F(HttpServerTest, AJustAcceptedConnectionKeepsItsPlaceBeforeIdleOnes) {
  HttpServerOptions options;
  options.max_connections = 2;
  // Both time-outs are far longer than the test, so a connection that closes here was replaced and
  // did not run out of time.
  options.request_timeout_ms = 60000;
  options.keep_alive_idle_ms = 60000;
  HttpServer server(options);
  StartSecluded(&server);
  testing::LoggedMessages logged;
  // Sends nothing yet. It has waited longer than the connection made next, so choosing by age
  // alone would drop this one.
  HttpTestConnection just_connected(server.GetPort(), kSecludedAddress);
  ASSERT_TRUE(just_connected.connected());
  // Answered after the other was accepted (the server accepts in order), then idle.
  HttpTestConnection kept_alive(server.GetPort(), kSecludedAddress);
  ASSERT_TRUE(kept_alive.Send(Get("/1")));
  EXPECT_THAT(kept_alive.ReadResponse(), HasSubstr("/1"));

  HttpTestConnection newcomer(server.GetPort(), kSecludedAddress);
  ASSERT_TRUE(newcomer.Send(Get("/2")));
  EXPECT_THAT(newcomer.ReadResponse(), HasSubstr("/2"));
  // The two places were held by a caller still awaited and one already served; the served one had
  // to go.
  EXPECT_TRUE(kept_alive.WaitForClose());
  ASSERT_TRUE(just_connected.Send(Get("/late")));
  EXPECT_THAT(just_connected.ReadResponse(), HasSubstr("/late"));
  EXPECT_THAT(handler_.paths(), ElementsAre("/1", "/2", "/late"));
  EXPECT_THAT(logged.Get(), Contains(HasSubstr("HTTP server shed 1 caller(s) to make room")));
}

TEST_F(HttpServerTest, KeptAliveConnectionsEndAfterTheirRequestLimitOrIdleTime) {
  HttpServerOptions options;
  // Both limits are set on one server, but each part below meets only one: the first sends its
  // requests all at once and so leaves no idle gap, and the second sends a single request.
  options.max_requests_per_connection = 3;
  options.keep_alive_idle_ms = 50;
  HttpServer server(options);
  Start(&server);
  HttpTestConnection pipelined(server.GetPort());
  // Four requests against a limit of three: the answer to "/c" is the last, and "/d" is dropped
  // with the connection although its bytes were already sent.
  ASSERT_TRUE(pipelined.Send(Get("/a") + Get("/b") + Get("/c") + Get("/d")));
  for (const char* path : {"/a", "/b", "/c"}) {
    EXPECT_THAT(pipelined.ReadResponse(), HasSubstr(path));
  }
  EXPECT_TRUE(pipelined.WaitForClose());

  // After an answer, a kept-alive connection has the shorter idle time to send its next request.
  HttpTestConnection idle(server.GetPort());
  ASSERT_TRUE(idle.Send(Get("/once")));
  EXPECT_THAT(idle.ReadResponse(), HasSubstr("/once"));
  EXPECT_TRUE(idle.WaitForClose());
  EXPECT_THAT(handler_.paths(), ElementsAre("/a", "/b", "/c", "/once"));
}

TEST_F(HttpServerTest, AnswersMarkedNotFoundOrForbiddenGoOutAsTextUnderTheirStatus) {
  HttpServer server;
  // Uses its own handler because the status is set from inside the call. The handler asks for
  // text/html every time, so text/plain on a marked answer is the server's doing.
  server.Start("", 0, [](const std::string& path, std::string* content_type) {
    *content_type = "text/html";
    if (path == "/fine") {
      return std::string("fine");
    }
    SetHttpAnswerStatus(path == "/missing" ? HttpAnswerStatus::kNotFound
                                           : HttpAnswerStatus::kForbidden);
    return path + " refused";
  });
  ASSERT_TRUE(server.IsStarted());
  // The body is the path plus " refused", 8 + 8 = 16 characters here and 7 + 8 = 15 for "/secret".
  // A marked answer keeps its body, unlike the empty 404.
  EXPECT_EQ(Exchange(server.GetPort(), Get("/missing")),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 16\r\nContent-Type: text/plain\r\n\r\n"
            "/missing refused");
  EXPECT_EQ(Exchange(server.GetPort(), Get("/secret")),
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 15\r\nContent-Type: text/plain\r\n\r\n"
            "/secret refused");
  // The mark holds for its own answer only.
  EXPECT_EQ(Exchange(server.GetPort(), Get("/fine")),
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Type: text/html\r\n\r\nfine");
}

TEST_F(HttpServerTest, ClientsThatDoNotSendARequestInTimeAreDisconnected) {
  HttpServerOptions options;
  // Short enough for the three waits below to end soon, yet long enough for a complete request to
  // arrive.
  options.request_timeout_ms = 100;
  HttpServer server(options);
  Start(&server);
  HttpTestConnection silent(server.GetPort());
  EXPECT_TRUE(silent.WaitForClose());

  HttpTestConnection partial(server.GetPort());
  // Sending a part of the head does not satisfy the time-out, which asks for a whole request.
  ASSERT_TRUE(partial.Send("GET /abc HTTP/1.1\r\n"));
  EXPECT_TRUE(partial.WaitForClose());

  // A kept-alive connection gets the time-out between requests too.
  HttpTestConnection kept(server.GetPort());
  ASSERT_TRUE(kept.Send(Get("/abc")));
  EXPECT_THAT(kept.ReadResponse(), HasSubstr("abc"));
  EXPECT_TRUE(kept.WaitForClose());
  // The silent and the partial caller never reached the handler.
  EXPECT_THAT(handler_.paths(), ElementsAre("/abc"));
}

TEST_F(HttpServerTest, FixedPortInUseThrows) {
  // A plain listening socket occupies a port, so the port is in use without a second HttpServer.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address was zeroed, so its port is 0 and the system picks a free one.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof(address);
  // Writes the chosen port back into the address. Until this call it still holds 0.
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  HttpServer server;
  try {
    // A fixed port is not exchanged for another one: when the check finds a listener on it, Start
    // throws instead of trying the next.
    server.Start("", port, Handler());
    ADD_FAILURE() << "Start did not throw";
  } catch (const NorvaneException& e) {
    EXPECT_EQ(std::string(e.what()), "Port " + std::to_string(port) + " already in use.");
  }
  EXPECT_FALSE(server.IsStarted());
  close(listener);
}

TEST_F(HttpServerTest, PortAboveTheRangeThrows) {
  HttpServer server;
  // 65535 is the highest TCP port, so 65536 is the first value out of range.
  EXPECT_THROW(server.Start("", 65536, Handler()), NorvaneException);
  EXPECT_FALSE(server.IsStarted());
}

TEST_F(HttpServerTest, WithoutABindAddressOnlyThisMachineReachesTheServer) {
  HttpServerOptions options;
  std::vector<std::string> addresses;
  // Called with the address and port of each bind attempt. Returning 0 reports no fault, so the
  // real bind goes ahead and this only records.
  options.bind_fault = [&addresses](const std::string& address, int32_t port) {
    addresses.push_back(address);
    return 0;
  };
  HttpServer server(options);
  Start(&server);
  EXPECT_EQ(server.GetAddress(), "127.0.0.1");
  // Every attempt is on the loopback address; a port another test took meanwhile makes the
  // server try the next one, so there can be more than one.
  EXPECT_THAT(addresses, AllOf(Not(IsEmpty()), Each(Eq("127.0.0.1"))));
  EXPECT_THAT(Exchange(server.GetPort(), Get("/abc")), HasSubstr("abc"));

  // An address of this host on another interface reaches nothing; a bind address that names
  // every interface opens the server to it.
  const std::string own_address = testing::OwnNonLoopbackAddress();
  // A skip ends the test here, but the checks above have already run and still count.
  if (own_address.empty()) {
    GTEST_SKIP() << "The host has no IPv4 address besides the loopback addresses";
  }
  EXPECT_FALSE(HttpTestConnection(server.GetPort(), own_address).connected());
  HttpServer open_server;
  open_server.Start("0.0.0.0", 0, Handler());
  ASSERT_TRUE(open_server.IsStarted());
  HttpTestConnection remote(open_server.GetPort(), own_address);
  ASSERT_TRUE(remote.connected());
  ASSERT_TRUE(remote.Send(Get("/abc")));
  EXPECT_THAT(remote.ReadResponse(), HasSubstr("abc"));
}

TEST_F(HttpServerTest, GivesUpWhenNoPortCanBeBound) {
  HttpServerOptions options;
  std::vector<int32_t> tried;
  // Makes one port of the range look taken, so the list of attempts shows that such a port is
  // passed over without a bind.
  options.is_port_in_use = [](int32_t port) { return port == 55001; };
  // Returning an errno value makes the attempt fail with that error, so every port appears busy
  // and the search runs to its end.
  options.bind_fault = [&tried](const std::string& address, int32_t port) {
    tried.push_back(port);
    return EADDRINUSE;
  };
  options.local_hostname = [] { return "testhost"; };
  HttpServer server(options);
  testing::LoggedMessages logged;
  server.Start("", 0, Handler());

  EXPECT_FALSE(server.IsStarted());
  // The range 55000 to 55099 without 55001 gives 99 attempts, at indexes 0 to 98. Five more at
  // indexes 99 to 103 make 104.
  ASSERT_EQ(tried.size(), 104u);  // 55001 is skipped as in use
  EXPECT_EQ(tried[0], 55000);
  EXPECT_EQ(tried[1], 55002);
  EXPECT_EQ(tried[98], 55099);
  // The last five ports are checked by range alone, as their exact numbers are not fixed.
  for (size_t i = 99; i < tried.size(); ++i) {
    EXPECT_GE(tried[i], 1024);
    EXPECT_LE(tried[i], 65535);
  }
  // The server keeps the last port it tried, even though it is not listening there, and the
  // published URL names the same port.
  EXPECT_EQ(server.GetPort(), tried.back());
  const std::vector<std::string> lines = logged.Get();
  EXPECT_THAT(lines, Contains(HasSubstr("HTTP server start failed on port 55000: Address already "
                                        "in use. Trying a different port")));
  EXPECT_THAT(lines, Contains(HasSubstr("Could not start HTTP server.")));
  MetricSnapshot metrics = MetricRegistry::GetInstance()->GetMetrics();
  EXPECT_EQ(metrics.find("/client/status_url")->second->ToKeyValue()[0].second,
            "http://testhost:" + std::to_string(tried.back()) + "/");
  server.Stop();  // a server that gave up has nothing to stop
}

TEST_F(HttpServerTest, FixedPortThatCannotBeBoundIsReportedWithoutEndingTheProcess) {
  HttpServerOptions options;
  // Reports the port as free, so Start gets past the check that would throw and reaches the bind.
  options.is_port_in_use = [](int32_t) { return false; };
  options.bind_fault = [](const std::string&, int32_t) { return EADDRINUSE; };
  HttpServer server(options);
  testing::LoggedMessages logged;
  // Unlike a port found in use beforehand, a bind that fails is logged and Start returns normally,
  // so callers have to ask IsStarted().
  server.Start("", 40123, Handler());
  EXPECT_FALSE(server.IsStarted());
  EXPECT_THAT(
      logged.Get(),
      Contains(HasSubstr("HTTP server start failed on port 40123: Address already in use")));

  // A bind address that is not an address.
  HttpServerOptions free_port;
  // Only the port check is replaced here. The failure comes from the address text itself.
  free_port.is_port_in_use = [](int32_t) { return false; };
  HttpServer invalid(free_port);
  invalid.Start("not-an-address", 40123, Handler());
  EXPECT_FALSE(invalid.IsStarted());
  EXPECT_EQ(invalid.GetAddress(), "not-an-address");
}

TEST_F(HttpServerTest, PublishesTheUrlAndTheBoundPortAndAddress) {
  HttpServerOptions options;
  options.local_hostname = [] { return "testhost"; };
  HttpServer server(options);
  Start(&server);
  EXPECT_GE(server.GetPort(), 55000);
  EXPECT_EQ(server.GetAddress(), "127.0.0.1");
  MetricSnapshot metrics = MetricRegistry::GetInstance()->GetMetrics();
  EXPECT_EQ(metrics.find("/client/status_url")->second->ToKeyValue()[0].second,
            "http://testhost:" + std::to_string(server.GetPort()) + "/");
  EXPECT_TRUE(server.IsPortInUse(server.GetPort()));
}

TEST_F(HttpServerTest, StopClosesEverythingAndKeepsTheFacts) {
  HttpServer never_started;
  // Stop is allowed on a server that was never started and has no effect on its state.
  never_started.Stop();
  EXPECT_FALSE(never_started.IsStarted());

  HttpServer server;
  Start(&server);
  const int32_t port = server.GetPort();
  HttpTestConnection open(port);
  ASSERT_TRUE(open.Send(Get("/abc")));
  EXPECT_THAT(open.ReadResponse(), HasSubstr("abc"));

  // Stop is called from a thread other than the one that called Start, which shows that it is not
  // tied to the starting thread.
  std::thread stopper([&server] { server.Stop(); });
  stopper.join();
  EXPECT_TRUE(open.WaitForClose());
  // The freed port is not dialled again: a server of a test running beside this one may hold it
  // by now, and a stray connection would disturb that test.
  EXPECT_THAT(handler_.paths(), ElementsAre("/abc"));
  // IsStarted() says that the server did start, not that it is still serving: it stays true after
  // Stop, and the port stays readable.
  EXPECT_TRUE(server.IsStarted());
  EXPECT_EQ(server.GetPort(), port);
  // A second Stop must return without harm.
  server.Stop();
}

TEST_F(HttpServerTest, AnswersOnTheServersOwnThreadAndKnowsLoopbackCallers) {
  std::string thread_name;
  // Starts as true so that the false expected for a loopback caller has to come from the handler.
  std::atomic<bool> remote{true};
  HttpServer server;
  // Bound to every interface, so that the same server can be reached both by loopback and by
  // another address of this host.
  server.Start("0.0.0.0", 0, [&](const std::string& path, std::string* content_type) {
    // Linux thread names have at most 15 characters plus the ending zero. The expected
    // "N-tp-httprunne0" fills all 15.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    thread_name = name;  // read after the response arrived
    remote = IsAnsweringRemoteHttpCaller();
    *content_type = "text/plain";
    return std::string("ok");
  });
  EXPECT_THAT(Exchange(server.GetPort(), Get("/")), HasSubstr("ok"));
  EXPECT_EQ(thread_name, "N-tp-httprunne0");
  EXPECT_FALSE(remote);
  EXPECT_FALSE(IsAnsweringRemoteHttpCaller());

  // From an address of this host that is not a loopback address, when it has one.
  const std::string own_address = testing::OwnNonLoopbackAddress();
  if (own_address.empty()) {
    GTEST_SKIP() << "The host has no IPv4 address besides the loopback addresses";
  }
  HttpTestConnection connection(server.GetPort(), own_address);
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.Send(Get("/")));
  EXPECT_THAT(connection.ReadResponse(), HasSubstr("ok"));
  // The earlier request left this false, so the true value was set by this one.
  EXPECT_TRUE(remote);
}

TEST_F(HttpServerTest, KnowsRequestsThatAPageOfAnotherSiteMade) {
  HttpServer server;
  std::atomic<bool> cross_site{false};
  // Stores the server's judgement of each request, which the handler can ask for only while it is
  // answering.
  server.Start("", 0, [&](const std::string& path, std::string* content_type) {
    cross_site = IsAnsweringCrossSiteHttpRequest();
    *content_type = "text/plain";
    return std::string("ok");
  });
  ASSERT_TRUE(server.IsStarted());
  const std::string host = "127.0.0.1:" + std::to_string(server.GetPort());
  const std::string own = "http://" + host;
  struct {
    std::string headers;
    bool cross_site;
  } cases[] = {
      {"", false},
      {"Sec-Fetch-Site: none\r\n", false},
      {"Sec-Fetch-Site: same-origin\r\nReferer: " + own + "/metrics\r\n", false},
      {"Origin: " + own + "\r\n", false},
      {"Referer: HTTP://" + host + "\r\n", false},
      {"Sec-Fetch-Site: cross-site\r\n", true},
      {"Sec-Fetch-Site: same-site\r\n", true},
      {"Origin: http://attacker.example\r\n", true},
      {"Origin: null\r\n", true},
      {"Origin: http://127.0.0.1:1\r\n", true},
      {"Referer: http://attacker.example/" + host + "\r\n", true},
      {"Referer: https://" + host + "/\r\n", true},
      {"Referer: http://" + host + ".attacker.example/\r\n", true},
      {"Origin: " + own + "\r\nReferer: http://attacker.example/\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    // Set to the opposite of the expected value first, so a result left over from the previous
    // case cannot pass.
    cross_site = !c.cross_site;
    EXPECT_THAT(Exchange(server.GetPort(),
                         "GET /x HTTP/1.1\r\nHost: " + host + "\r\n" + c.headers + "\r\n"),
                HasSubstr("ok"));
    EXPECT_EQ(cross_site, c.cross_site);
  }
  // Without a Host header an Origin cannot be matched.
  Exchange(server.GetPort(), "GET /x HTTP/1.1\r\nOrigin: " + own + "\r\n\r\n");
  EXPECT_TRUE(cross_site);
  // Outside a handler the question has no request to refer to, and the answer is false.
  EXPECT_FALSE(IsAnsweringCrossSiteHttpRequest());
}

TEST_F(HttpServerTest, SlowCallersCannotLockOutNewOnes) {
  HttpServerOptions options;
  options.max_connections = 3;
  // Keeps the time-out out of play: the slow callers below can lose their places only to new
  // callers.
  options.request_timeout_ms = 60000;
  HttpServer server(options);
  StartSecluded(&server);
  // Callers that send a request head slowly fill every place.
  std::vector<std::unique_ptr<HttpTestConnection>> slow;
  auto add_slow_caller = [&] {
    slow.push_back(std::make_unique<HttpTestConnection>(server.GetPort(), kSecludedAddress));
    // The head stops in the middle of a header, so this caller is in the middle of a request and
    // not idle.
    return slow.back()->Send("GET /slow HTTP/1.1\r\nX-Filler: a");
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(add_slow_caller());
  }
  // Each new caller is answered, in the place of the one that has been sending longest.
  for (int i = 0; i < 3; ++i) {
    HttpTestConnection fresh(server.GetPort(), kSecludedAddress);
    ASSERT_TRUE(fresh.Send("GET /fresh" + std::to_string(i) +
                           " HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_THAT(fresh.ReadUntilClosed(), HasSubstr("/fresh" + std::to_string(i)));
    // With slow callers 0, 1 and 2 in place, the first new caller displaces 0 and then leaves, and
    // caller 3 moves in. The second finds 1, 2 and 3 and displaces 1. The index of the displaced
    // caller therefore equals the round.
    EXPECT_TRUE(slow[static_cast<size_t>(i)]->WaitForClose()) << i;
    // Another slow caller takes the place the answered one left.
    ASSERT_TRUE(add_slow_caller());
  }
  EXPECT_THAT(handler_.paths(), ElementsAre("/fresh0", "/fresh1", "/fresh2"));
}

TEST_F(HttpServerTest, OneAddressHoldsAtMostItsShareOfConnections) {
  HttpServerOptions options;
  // Five connections are opened in all, fewer than the eight places, so a connection can be
  // displaced only through the share of two for one address.
  options.max_connections = 8;
  options.max_connections_per_peer = 2;
  options.request_timeout_ms = 60000;
  HttpServer server(options);
  StartSecluded(&server);
  HttpTestConnection other(server.GetPort(), kSecludedAddress, "127.0.0.3");
  ASSERT_TRUE(other.connected());
  // An unfinished request older than all of the flood. If age across all callers decided, this one
  // would go first.
  ASSERT_TRUE(other.Send("GET /other HTTP/1.1\r\n"));
  std::vector<std::unique_ptr<HttpTestConnection>> flood;
  for (int i = 0; i < 4; ++i) {
    flood.push_back(
        std::make_unique<HttpTestConnection>(server.GetPort(), kSecludedAddress, "127.0.0.2"));
    ASSERT_TRUE(flood.back()->connected());
    ASSERT_TRUE(flood.back()->Send("GET /flood HTTP/1.1\r\n"));
  }
  // The address's third and fourth connections took the places of its first two.
  EXPECT_TRUE(flood[0]->WaitForClose());
  EXPECT_TRUE(flood[1]->WaitForClose());
  // The other address's connection kept its place.
  ASSERT_TRUE(other.Send("\r\n"));
  EXPECT_THAT(other.ReadResponse(), HasSubstr("/other"));
  // The newest connection of the crowded address is still served once its head is complete, so the
  // share limits the number of connections and does not shut the address out.
  ASSERT_TRUE(flood[3]->Send("\r\n"));
  EXPECT_THAT(flood[3]->ReadResponse(), HasSubstr("/flood"));
}

TEST_F(HttpServerTest, TwoServersInOneProcessServeSideBySide) {
  HttpServer first;
  HttpServer second;
  // Both servers call the same handler_ from their own threads, which is one reason why its list
  // is locked.
  Start(&first);
  Start(&second);
  // Each searches for a port by itself, and the second must pass over the one that the first has
  // taken.
  EXPECT_NE(first.GetPort(), second.GetPort());
  EXPECT_THAT(Exchange(first.GetPort(), Get("/1")), HasSubstr("/1"));
  EXPECT_THAT(Exchange(second.GetPort(), Get("/2")), HasSubstr("/2"));
  first.Stop();
  HttpServer third;
  // Started after the first was stopped, to show that stopping one server does not keep a later
  // one in the process from starting and answering.
  Start(&third);
  EXPECT_THAT(Exchange(third.GetPort(), Get("/3")), HasSubstr("/3"));
}

}  // namespace
}  // namespace norvane
