/*
 * Keeps facts about the HTTP request a thread is answering in thread-local marks, so that a
 * handler's code can ask for them without being passed the request. ScopedHttpAnswer sets and
 * clears the marks, and the query functions read them in between. SetHttpAnswerStatus leaves a
 * status that the scope's owner must fetch through status() before the scope ends. The scope
 * object has no fields, so it must be created, read and destroyed on one thread.
 */
#include "client/status/http_answer.h"

#include <cstddef>
#include <vector>

#include "client/base/string.h"

namespace norvane {
namespace {

thread_local bool t_answering_request = false;
thread_local bool t_answering_remote_caller = false;
thread_local bool t_answering_cross_site_request = false;
thread_local bool t_answering_post = false;
// The form body of the POST being answered.
thread_local const std::string* t_post_form = nullptr;
thread_local HttpAnswerStatus t_answer_status = HttpAnswerStatus::kOk;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one name or value of a form (application/x-www-form-urlencoded): "+" is a blank and
// "%XX" a byte; a "%" without two hexadecimal digits stays as it is.
std::string DecodeFormText(const std::string& text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      decoded += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
               HexDigit(text[i + 2]) >= 0) {
      // The decoded byte is not examined again, so "%2B" gives a plus sign (2 * 16 + 11 = 43), not
      // a blank.
      decoded += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

}  // namespace

ScopedHttpAnswer::ScopedHttpAnswer(bool remote_caller, bool cross_site,
                                   const std::string* post_form) {
  t_answering_request = true;
  t_answering_remote_caller = remote_caller;
  t_answering_cross_site_request = cross_site;
  t_answering_post = post_form != nullptr;
  t_post_form = post_form;
  // Needed besides the reset in the destructor, since a call of SetHttpAnswerStatus outside a
  // request leaves its value on the thread.
  t_answer_status = HttpAnswerStatus::kOk;
}

ScopedHttpAnswer::~ScopedHttpAnswer() {
  t_answering_request = false;
  t_answering_remote_caller = false;
  t_answering_cross_site_request = false;
  t_answering_post = false;
  t_post_form = nullptr;
  t_answer_status = HttpAnswerStatus::kOk;
}

HttpAnswerStatus ScopedHttpAnswer::status() const {
  return t_answer_status;
}

bool IsAnsweringHttpRequest() {
  return t_answering_request;
}

bool IsAnsweringRemoteHttpCaller() {
  return t_answering_remote_caller;
}

bool IsAnsweringHttpPost() {
  return t_answering_post;
}

std::string HttpPostField(const std::string& name) {
  if (t_post_form == nullptr) return "";
  // Splitting comes before decoding, so an encoded separator stays in the value: "a=1%262" gives
  // "1&2" for "a". The first matching field wins.
  for (const std::string& pair : SplitString(*t_post_form, "&")) {
    const size_t equals = pair.find('=');
    if (DecodeFormText(pair.substr(0, equals)) == name) {
      return equals == std::string::npos ? "" : DecodeFormText(pair.substr(equals + 1));
    }
  }
  return "";
}

bool IsAnsweringCrossSiteHttpRequest() {
  return t_answering_cross_site_request;
}

void SetHttpAnswerStatus(HttpAnswerStatus status) {
  t_answer_status = status;
}

}  // namespace norvane
