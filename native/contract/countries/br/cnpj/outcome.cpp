// Outcome of the registry calls (answered, or could not ask and why) and the calls
// into the shared bounded HTTP reader.
#include "contract/countries/br/cnpj/outcome.hpp"

namespace cnpj {

using sv::Ref;

// The list is created on the first failure. A call that never failed therefore keeps causes_
// unset, and unavailable() stays false for it. Each entry reads like "BrasilAPI: <cause>".
bool Outcome::failed(const char* source, PyObject* cause) {
  if (!causes_) {
    causes_ = Ref(PyList_New(0));
    if (!causes_) return false;
  }
  // %U needs `cause` to be a str. record() checks for an exact str before it calls here.
  Ref line(PyUnicode_FromFormat("%s: %U", source, cause));
  return line && PyList_Append(causes_.get(), line.get()) == 0;
}

// Expects causes_ to hold the list, as a true unavailable() ensures. With causes ["A: x", "B: y"]
// and what "busca indisponível", the message is "busca indisponível (A: x; B: y)".
PyObject* Outcome::raise(const char* what) const {
  Ref sep(PyUnicode_FromString("; "));
  if (!sep) return nullptr;
  Ref joined(PyUnicode_Join(sep.get(), causes_.get()));
  if (!joined) return nullptr;
  Ref reason(PyUnicode_FromFormat("%s (%U)", what, joined.get()));
  if (!reason) return nullptr;
  // The exception class is imported again on each raise, through the sorvane.exceptions module as
  // it is loaded now.
  Ref cls = sv::import_from("sorvane.exceptions", "RegistryUnavailableError");
  if (!cls) return nullptr;
  Ref exc(PyObject_CallOneArg(cls.get(), reason.get()));
  if (!exc) return nullptr;
  // The exception object is raised with its own type. nullptr is returned on every path, so a
  // Python-level function can end with `return out.raise(...)`.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return nullptr;
}

Ref http_helper() { return sv::import("sorvane._http"); }

Ref request_deadline(PyObject* helper, PyObject* timeout) {
  return sv::call_method(helper, SV_NAME("deadline"), {timeout});
}

Ref read_json(PyObject* helper, PyObject* response, PyObject* deadline) {
  return sv::call_method(helper, SV_NAME("read_json"), {response, deadline});
}

bool discard(PyObject* helper, PyObject* response) {
  return static_cast<bool>(sv::call_method(helper, SV_NAME("discard"), {response}));
}

// Each pass of the loop is one attempt, numbered from 1. It waits in admit(), takes a fresh
// deadline, sends, and then asks again(source, response, attempt) whether to send once more. No
// attempt count is capped here; stopping is decided by again().
Ref send_limited(PyObject* helper, const char* source, PyObject* send, PyObject* url,
                 PyObject* kwargs, PyObject* timeout, Ref* deadline) {
  Ref limits = sv::import("sorvane._ratelimit");
  if (!limits) return {};
  Ref src(PyUnicode_FromString(source));
  if (!src) return {};
  Ref args(PyTuple_Pack(1, url));
  if (!args) return {};
  for (long attempt = 1;; ++attempt) {
    if (!sv::call_method(limits.get(), SV_NAME("admit"), {src.get()})) return {};
    *deadline = request_deadline(helper, timeout);
    if (!*deadline) return {};
    // send(url, **kwargs): the url is the only positional argument, and kwargs is passed through
    // as given.
    Ref response(PyObject_Call(send, args.get(), kwargs));
    if (!response) return {};
    Ref n(PyLong_FromLong(attempt));
    if (!n) return {};
    Ref again = sv::call_method(limits.get(), SV_NAME("again"), {src.get(), response.get(), n.get()});
    if (!again) return {};
    // Only the two bool singletons are accepted from again(); any other object raises TypeError
    // rather than being tested for truth.
    if (!PyBool_Check(again.get())) {
      sv::return_type_error("bool", again.get());
      return {};
    }
    // False ends the loop with this answer. True goes round again, so the answer just received is
    // not returned.
    if (again.get() == Py_False) return response;
  }
}

namespace {

// The cause the helper gives must be a str before it is formatted.
bool record(Outcome* out, const char* source, Ref cause) {
  if (!cause) return false;
  // None from the helper means the source did answer, for example with "no such company". That
  // clears the way for a lookup to return None without being counted as unavailable.
  if (cause.get() == Py_None) {
    out->answered();
    return true;
  }
  // The check is for an exact str, because failed() formats the cause with %U.
  if (!PyUnicode_CheckExact(cause.get())) {
    sv::return_type_error("str", cause.get());
    return false;
  }
  return out->failed(source, cause.get());
}

}  // namespace

bool note_status(PyObject* helper, PyObject* status, const char* source, Outcome* out) {
  // A null `out` means the caller does not track the outcome, so nothing is recorded and no helper
  // call is made.
  if (out == nullptr) return true;
  // helper.status_cause(status) gives None or a str cause; record() turns either into the outcome.
  return record(out, source, sv::call_method(helper, SV_NAME("status_cause"), {status}));
}

Ref json_if_ok(PyObject* helper, PyObject* response, PyObject* deadline, const char* source,
               Outcome* out) {
  Ref status(PyObject_GetAttr(response, SV_NAME("status_code")));
  if (!status) return {};
  Ref ok_code(PyLong_FromLong(200));
  if (!ok_code) return {};
  // The rich compare uses Python equality, so any status_code object equal to 200 takes the read
  // path.
  int ne = PyObject_RichCompareBool(status.get(), ok_code.get(), Py_NE);
  if (ne < 0) return {};
  // In every case the caller gets empty here. A pending error tells a failure apart from a status
  // that was only noted.
  if (ne) {  // not 200: the body is not read
    if (!discard(helper, response)) return {};
    note_status(helper, status.get(), source, out);
    return {};
  }
  return read_json(helper, response, deadline);
}

bool note_failure(const char* source, Outcome* out) {
  if (out == nullptr) return true;
  // An exception must be pending. It is taken out so that the helper call runs with no error set,
  // and it is put back afterwards.
  Ref err(PyErr_GetRaisedException());
  Ref helper = http_helper();
  if (!helper ||
      !record(out, source, sv::call_method(helper.get(), SV_NAME("failure_cause"), {err.get()}))) {
    // If the cause cannot be recorded, raise_in_handler is given the original exception.
    sv::raise_in_handler(std::move(err));
    return false;
  }
  // On success the same exception is pending again, so the caller still handles it after it has
  // been noted.
  PyErr_SetRaisedException(err.release());
  return true;
}

}  // namespace cnpj
