// The HTTP request that the calling thread answers, as the status server and its pages see it.
//
// The HTTP server (client/http/http_server.h) marks its thread with a ScopedHttpAnswer around each
// call of its handler; the status server (client/status/status_server.h) reads the marks to refuse
// remote and cross-site callers and to check a POST's page token, and marks its answer as not found
// or forbidden. Every other thread, and a direct caller of the status server in the process (the
// crash reporter, a nested status server's owner), carries no mark: it is not answering a request.
//
// Thread-safety: the marks are the calling thread's own (thread-local); no lock.

#ifndef NORVANE_STATUS_HTTP_ANSWER_H_
#define NORVANE_STATUS_HTTP_ANSWER_H_

#include <string>

namespace norvane {

// Whether the calling thread is answering an HTTP request. False on every other thread (direct
// callers of the status server run in the process).
bool IsAnsweringHttpRequest();

// Whether the calling thread is answering an HTTP POST request, and the value of the field `name`
// of its form (application/x-www-form-urlencoded, decoded): empty when the form has no such field
// or the thread answers no POST.
bool IsAnsweringHttpPost();
std::string HttpPostField(const std::string& name);

// Whether the calling thread is answering an HTTP request from a caller that is not on the
// loopback interface. False on every other thread and outside requests (direct callers of the
// status server run in the process).
bool IsAnsweringRemoteHttpCaller();

// Whether the calling thread is answering an HTTP request that a page of another origin made a
// browser send (the browser's Sec-Fetch-Site, or an Origin or Referer that is not this server).
// False on every other thread and outside requests.
bool IsAnsweringCrossSiteHttpRequest();

// What the answer that the calling thread builds for an HTTP request is: a page, a text saying
// that nothing is found under the path, or a text saying that the caller may not have the page.
enum class HttpAnswerStatus { kOk, kNotFound, kForbidden };

// Marks the answer that the calling thread builds for an HTTP request. Outside requests (direct
// callers of the status server) it changes nothing that anyone reads.
void SetHttpAnswerStatus(HttpAnswerStatus status);

// Marks the calling thread as answering one HTTP request (from a remote caller, made by another
// site, a POST with its form) while it lives, with the answer's status at kOk. `post_form`, when
// not null, must outlive the mark. Marks do not nest.
class ScopedHttpAnswer {
 public:
  ScopedHttpAnswer(bool remote_caller, bool cross_site, const std::string* post_form);
  ~ScopedHttpAnswer();
  ScopedHttpAnswer(const ScopedHttpAnswer&) = delete;
  ScopedHttpAnswer& operator=(const ScopedHttpAnswer&) = delete;

  // The status the handler marked its answer with so far (SetHttpAnswerStatus); kOk when none.
  HttpAnswerStatus status() const;
};

}  // namespace norvane

#endif  // NORVANE_STATUS_HTTP_ANSWER_H_
