// Registry calls that must tell "no such company" from "could not ask": the outcome
// of the sources a call tried, the bounded HTTP reader they share, and the strict
// entry points that raise RegistryUnavailableError.
#pragma once
#include "contract/countries/br/cnpj/cnpj.hpp"

namespace cnpj {

// What the sources of one call said. A source either answered (a record, or "no such
// company") or could not be asked, with a short cause for a person.
class Outcome {
 public:
  void answered() noexcept { answered_ = true; }
  // Records "<source>: <cause>" (`cause` a str). False with an error set.
  bool failed(const char* source, PyObject* cause);
  // Every source tried failed: nobody said "no such company".
  bool unavailable() const noexcept { return !answered_ && causes_; }
  // Raises sorvane.exceptions.RegistryUnavailableError("<what> (<causes>)").
  PyObject* raise(const char* what) const;

 private:
  bool answered_ = false;
  sv::Ref causes_;  // list of str
};

// The shared bounded reader, sorvane._http (imported at the call).
sv::Ref http_helper();
// helper.deadline(timeout): the instant the request started now must end by.
sv::Ref request_deadline(PyObject* helper, PyObject* timeout);
// helper.read_json(response, deadline): the body read in a stream within its bounds.
sv::Ref read_json(PyObject* helper, PyObject* response, PyObject* deadline);
// helper.discard(response): an answer whose body is not read.
bool discard(PyObject* helper, PyObject* response);
// One request of `source` within its rate limit (sorvane._ratelimit): waits for the
// source's turn, then `send(url, **kwargs)`; an answer 429 whose Retry-After fits the
// limit's wait is closed and the request sent again after that wait. `deadline` gets
// the deadline (request_deadline of `timeout`) of the request whose answer is returned.
// Returns the answer, or empty with an error set.
sv::Ref send_limited(PyObject* helper, const char* source, PyObject* send, PyObject* url,
                     PyObject* kwargs, PyObject* timeout, sv::Ref* deadline);
// For an answer whose status is not 200: records why the source could not answer
// (5xx, 429...) in `out`, or that it answered (404...). False with an error set.
bool note_status(PyObject* helper, PyObject* status, const char* source, Outcome* out);
// The body of an answer of `source` read as JSON (read_json) when its status is 200.
// For any other status the body is discarded and the status noted (note_status), and
// the result is empty. Empty with an error set on failure.
sv::Ref json_if_ok(PyObject* helper, PyObject* response, PyObject* deadline, const char* source,
                   Outcome* out);
// For the exception being raised (left in place): records its cause in `out`.
// False with an error set (the pending one chained as context).
bool note_failure(const char* source, Outcome* out);

// CNPJ lookup with BrasilAPI then ReceitaWS; `out` (may be null) learns why no
// record came. Returns the record, None, or nullptr with an error.
PyObject* lookup(PyObject* module, PyObject* cnpj, Outcome* out);
// The module's `consultar_cnpj` as bound now: the native lookup (its outcome in
// `out`), or a stand-in (whose falsy answer counts as "no such company").
PyObject* lookup_global(PyObject* module, PyObject* cnpj, Outcome* out);
// Name search; `out` as above.
PyObject* name_search(PyObject* module, PyObject* nome, PyObject* uf, Outcome* out);

extern sv::Func consultar_cnpj_estrito_def;
extern sv::Func buscar_cnpj_por_nome_estrito_def;

}  // namespace cnpj
