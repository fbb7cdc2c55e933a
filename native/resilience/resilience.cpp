// Module sorvane.resilience: load step, transient error tuple and the retry policy.
#include "resilience/resilience.hpp"

namespace resilience {
namespace {

using sv::Ref;

// ---------------------------------------------------------------------------
// _log_retry
// ---------------------------------------------------------------------------

extern sv::Func kLogRetry;

// Attribute that may be absent: true when present and true (value in `out`).
// -1 on error.
int present_and_true(PyObject* obj, PyObject* name, Ref& out) {
  // An empty result without an error set means the attribute is absent, which counts as 0, not as
  // an error.
  out = sv::getattr_opt(obj, name);
  if (!out) return PyErr_Occurred() ? -1 : 0;
  return PyObject_IsTrue(out.get());
}

// A tenacity before_sleep hook: it receives the RetryCallState of the attempt that just failed.
PyObject* log_retry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref a[1];
  if (!sv::parse(kLogRetry, args, nargs, kwnames, a)) return nullptr;
  PyObject* state = a[0].get();

  Ref outcome, exc;
  // An outcome that is absent or None is skipped, leaving exc empty so the name falls back to
  // "unknown".
  int t = present_and_true(state, SV_NAME("outcome"), outcome);
  if (t < 0) return nullptr;
  if (t) {
    exc = sv::call_method(outcome.get(), SV_NAME("exception"), {});
    if (!exc) return nullptr;
  }

  Ref attempt(PyObject_GetAttr(state, SV_NAME("attempt_number")));
  if (!attempt) return nullptr;
  Ref retry_object(PyObject_GetAttr(state, SV_NAME("retry_object")));
  if (!retry_object) return nullptr;
  Ref stop(PyObject_GetAttr(retry_object.get(), SV_NAME("stop")));
  if (!stop) return nullptr;
  // create_retry_decorator sets this attribute even on a combined stop, so the read works in both
  // cases.
  Ref max_attempts(PyObject_GetAttr(stop.get(), SV_NAME("max_attempt_number")));
  if (!max_attempts) return nullptr;
  Ref one(PyLong_FromLong(1));
  if (!one) return nullptr;
  // Example: max_retries 3 gives max_attempt_number 4. The first retry logs as "Retry 1/3", since
  // attempt_number counts the original call.
  Ref retries(PyNumber_Subtract(max_attempts.get(), one.get()));
  if (!retries) return nullptr;

  Ref error_name;
  // exc is None when the outcome holds a result rather than an exception; that case also logs
  // "unknown".
  t = exc ? PyObject_IsTrue(exc.get()) : 0;
  if (t < 0) return nullptr;
  if (t) {
    error_name = Ref(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())),
                                      SV_NAME("__name__")));
    if (!error_name) return nullptr;
  } else {
    error_name = Ref::borrow(SV_NAME("unknown"));
  }

  Ref next_action, pause;
  t = present_and_true(state, SV_NAME("next_action"), next_action);
  if (t < 0) return nullptr;
  // With no next action, the pause is logged as 0.
  pause = t ? Ref(PyObject_GetAttr(next_action.get(), SV_NAME("sleep"))) : Ref(PyLong_FromLong(0));
  if (!pause) return nullptr;

  if (!sv::log(module, "warning", SV_NAME("Retry %d/%d após erro: %s. Aguardando %.1fs..."),
               {attempt.get(), retries.get(), error_name.get(), pause.get()})) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

sv::Func kLogRetry = {
    "_log_retry", log_retry, {{"retry_state"}},
    "Registra no log cada nova tentativa: número da tentativa, erro e espera."};

// ---------------------------------------------------------------------------
// What is worth another attempt, and how long to wait for it
// ---------------------------------------------------------------------------

// An exhausted quota comes back as HTTP 429, like a rate limit, but no wait brings the
// credit back: the provider says so in the error's code (or type).
int quota_exhausted(PyObject* exc) {
  // code is checked before type. Values that are not str are ignored, and the first exact
  // "insufficient_quota" returns 1.
  for (PyObject* name : {SV_NAME("code"), SV_NAME("type")}) {
    Ref v = sv::getattr_opt(exc, name);
    if (!v) {
      // -1 is returned with the lookup's error still set.
      if (PyErr_Occurred()) return -1;
      continue;
    }
    if (!PyUnicode_Check(v.get())) continue;
    int eq = PyUnicode_CompareWithASCIIString(v.get(), "insufficient_quota") == 0;
    if (eq) return 1;
  }
  return 0;
}

extern sv::Func kTransient;

// Bound by create_retry_decorator through partial with the exception tuple, so tenacity's
// retry_if_exception passes only the exception.
PyObject* is_transient(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref a[2];
  if (!sv::parse(kTransient, args, nargs, kwnames, a)) return nullptr;
  int t = PyObject_IsInstance(a[1].get(), a[0].get());
  if (t < 0) return nullptr;
  // A -1 from quota_exhausted is truthy and sets t to 0. The PyErr_Occurred check below then turns
  // that into a raised error.
  if (t) t = quota_exhausted(a[1].get()) ? 0 : 1;
  if (PyErr_Occurred()) return nullptr;
  return PyBool_FromLong(t);
}

sv::Func kTransient = {
    "_is_transient", is_transient, {{"kinds", sv::T::Tuple}, {"exc"}},
    "Se o erro ``exc`` é transitório: uma instância de ``kinds`` que não seja cota esgotada\n"
    "    (``insufficient_quota``), que nenhuma espera devolve."};

// Seconds asked by a Retry-After (or retry-after-ms) header of the error's HTTP
// response; a negative value when there is none or it is not a number of seconds.
double header_seconds(PyObject* exc) {
  // Returns 0.0 with an error set on failure, -1.0 when there is no usable header, and otherwise
  // the delay in seconds. Callers must check PyErr_Occurred.
  Ref response = sv::getattr_opt(exc, SV_NAME("response"));
  if (!response) return PyErr_Occurred() ? 0.0 : -1.0;
  Ref headers = sv::getattr_opt(response.get(), SV_NAME("headers"));
  if (!headers) return PyErr_Occurred() ? 0.0 : -1.0;
  struct {
    PyObject* name;
    double scale;
  } const names[] = {{SV_NAME("retry-after-ms"), 0.001}, {SV_NAME("retry-after"), 1.0}};
  for (const auto& h : names) {
    // Millisecond form first. Example: "retry-after-ms: 1500" gives 1.5 before retry-after is
    // looked at.
    Ref v = sv::call_method(headers.get(), SV_NAME("get"), {h.name});
    if (!v) return 0.0;
    // A missing header comes back as a non-str value, such as None from a dict-like get, and the
    // next name is tried.
    if (!PyUnicode_Check(v.get())) continue;
    Ref number(PyFloat_FromString(v.get()));
    if (!number) {
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) return 0.0;
      PyErr_Clear();  // an HTTP date: the usual back-off applies
      continue;
    }
    double s = PyFloat_AS_DOUBLE(number.get()) * h.scale;
    // Rejects negatives, NaN (any comparison is false), infinity and absurdly large values.
    // Example: "30" gives 30.0.
    if (s >= 0 && s < 1e9) return s;
  }
  return -1.0;
}

extern sv::Func kWait;

// Argument order puts retry_state last, so a partial holding fallback and cap can be called by
// tenacity with the state alone.
PyObject* wait_retry_after(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref a[3];
  if (!sv::parse(kWait, args, nargs, kwnames, a)) return nullptr;
  double cap = PyFloat_AsDouble(a[1].get());
  if (cap == -1.0 && PyErr_Occurred()) return nullptr;
  Ref outcome = sv::getattr_opt(a[2].get(), SV_NAME("outcome"));
  if (!outcome && PyErr_Occurred()) return nullptr;
  if (outcome && outcome.get() != Py_None) {
    Ref exc = sv::call_method(outcome.get(), SV_NAME("exception"), {});
    if (!exc) return nullptr;
    if (exc.get() != Py_None) {
      double s = header_seconds(exc.get());
      if (PyErr_Occurred()) return nullptr;
      // Example: Retry-After 120 with cap 60 waits 60; Retry-After 5 waits 5.
      if (s >= 0) return PyFloat_FromDouble(s < cap ? s : cap);
    }
  }
  // Reached when there is no exception or no usable header: fallback, the exponential wait,
  // computes the delay from the same state.
  return PyObject_CallOneArg(a[0].get(), a[2].get());
}

sv::Func kWait = {
    "_wait_retry_after", wait_retry_after,
    {{"fallback"}, {"cap", sv::T::Float}, {"retry_state"}},
    "Espera antes da próxima tentativa: o Retry-After pedido pelo provider (em segundos,\n"
    "    ou retry-after-ms), limitado a ``cap``; sem ele, a espera de ``fallback``."};

// ---------------------------------------------------------------------------
// create_retry_decorator
// ---------------------------------------------------------------------------

extern sv::Func kNoop;

// Returned when retrying is off: decorating with it leaves the function as it was.
PyObject* noop_decorator(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref a[1];
  if (!sv::parse(kNoop, args, nargs, kwnames, a)) return nullptr;
  return a[0].release();
}

sv::Func kNoop = {"noop_decorator", noop_decorator, {{"fn"}},
                  "Devolve a própria função, sem retry."};

extern sv::Func kCreate;

// partial(<module global name>, *args)
Ref partial_of(PyObject* module, const char* name, std::initializer_list<PyObject*> args) {
  Ref partial = sv::global(module, SV_NAME("partial"));
  if (!partial) return {};
  Ref fn = sv::global(module, name);
  if (!fn) return {};
  Ref call_args(PyTuple_New(static_cast<Py_ssize_t>(args.size()) + 1));
  if (!call_args) return {};
  // PyTuple_SET_ITEM steals the reference, hence release() for fn and a new reference for each
  // borrowed argument.
  PyTuple_SET_ITEM(call_args.get(), 0, fn.release());
  Py_ssize_t i = 1;
  for (PyObject* o : args) PyTuple_SET_ITEM(call_args.get(), i++, Py_NewRef(o));
  return Ref(PyObject_Call(partial.get(), call_args.get(), nullptr));
}

PyObject* create_retry_decorator(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  Ref a[5];
  if (!sv::parse(kCreate, args, nargs, kwnames, a)) return nullptr;
  PyObject* max_retries = a[0].get();

  Ref transient = sv::global(module, SV_NAME("RETRYABLE_EXCEPTIONS"));
  if (!transient) return nullptr;
  int any = PyObject_IsTrue(transient.get());
  if (any < 0) return nullptr;
  Ref zero(PyLong_FromLong(0));
  if (!zero) return nullptr;
  // An empty exception tuple turns retrying off without comparing max_retries. Example:
  // max_retries 0 with a non-empty tuple gives 0 <= 0, so the no-op decorator is used.
  int none_left = any ? PyObject_RichCompareBool(max_retries, zero.get(), Py_LE) : 1;
  if (none_left < 0) return nullptr;
  if (none_left) return sv::make_function(module, kNoop).release();
  if (!PyTuple_Check(transient.get())) {
    sv::return_type_error("tuple", transient.get());
    return nullptr;
  }

  Ref retry = sv::global(module, SV_NAME("retry"));
  if (!retry) return nullptr;
  Ref stop_after_attempt = sv::global(module, SV_NAME("stop_after_attempt"));
  if (!stop_after_attempt) return nullptr;
  Ref one(PyLong_FromLong(1));
  if (!one) return nullptr;
  // Attempts include the first call: max_retries 3 stops after 4 calls.
  Ref attempts(PyNumber_Add(max_retries, one.get()));
  if (!attempts) return nullptr;
  Ref stop = sv::call(stop_after_attempt.get(), {attempts.get()});
  if (!stop) return nullptr;
  if (a[4].get() != Py_None) {
    // No attempt starts, and no pause is taken, past the caller's time budget.
    Ref stop_before_delay = sv::global(module, SV_NAME("stop_before_delay"));
    if (!stop_before_delay) return nullptr;
    Ref by_time = sv::call(stop_before_delay.get(), {a[4].get()});
    if (!by_time) return nullptr;
    // The | combination stops on whichever limit comes first.
    stop = Ref(PyNumber_Or(stop.get(), by_time.get()));
    // The retry log reads the attempt limit off the stop condition.
    if (!stop || PyObject_SetAttr(stop.get(), SV_NAME("max_attempt_number"), attempts.get()) < 0)
      return nullptr;
  }
  Ref wait_random_exponential = sv::global(module, SV_NAME("wait_random_exponential"));
  if (!wait_random_exponential) return nullptr;
  // Slot 0 is left free for PY_VECTORCALL_ARGUMENTS_OFFSET, and both values are passed by keyword:
  // multiplier=min_wait, max=max_wait.
  PyObject* wait_args[] = {nullptr, a[1].get(), a[2].get()};
  Ref backoff(PyObject_Vectorcall(wait_random_exponential.get(), wait_args + 1,
                                  0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                  SV_KWNAMES("multiplier", "max")));
  if (!backoff) return nullptr;
  // Binds the exponential back-off as fallback and retry_after_max as cap.
  Ref wait = partial_of(module, "_wait_retry_after", {backoff.get(), a[3].get()});
  if (!wait) return nullptr;
  Ref retry_if_exception = sv::global(module, SV_NAME("retry_if_exception"));
  if (!retry_if_exception) return nullptr;
  Ref predicate = partial_of(module, "_is_transient", {transient.get()});
  if (!predicate) return nullptr;
  Ref condition = sv::call(retry_if_exception.get(), {predicate.get()});
  if (!condition) return nullptr;
  Ref hook = sv::global(module, SV_NAME("_log_retry"));
  if (!hook) return nullptr;
  // reraise=True makes tenacity raise the last error itself once attempts run out. The hook runs
  // before each pause.
  PyObject* retry_args[] = {nullptr, stop.get(), wait.get(), condition.get(), hook.get(), Py_True};
  return PyObject_Vectorcall(retry.get(), retry_args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                             SV_KWNAMES("stop", "wait", "retry", "before_sleep", "reraise"));
}

sv::Func kCreate = {
    "create_retry_decorator", create_retry_decorator,
    {{"max_retries", sv::T::Int, 3},
     {"min_wait", sv::T::Float, 1.0},
     {"max_wait", sv::T::Float, 16.0},
     {"retry_after_max", sv::T::Float, 60.0},
     {"max_delay", sv::T::Float, nullptr, true}},
    "Cria o decorador de retry para erros transitórios do provider.\n\n"
    "    A espera antes de cada nova tentativa é aleatória entre 0 e\n"
    "    min(max_wait, min_wait * 2 ** (tentativa - 1)) segundos; quando o provider\n"
    "    pede uma espera (Retry-After), ela é respeitada até retry_after_max segundos.\n"
    "    Cota esgotada (insufficient_quota) não é repetida.\n\n"
    "    Args:\n"
    "        max_retries: Número máximo de novas tentativas (0 ou menos desativa o retry)\n"
    "        min_wait: Base, em segundos, da janela exponencial de espera\n"
    "        max_wait: Limite, em segundos, da janela de espera\n"
    "        retry_after_max: Limite, em segundos, da espera pedida pelo provider\n"
    "        max_delay: Tempo total, em segundos, depois do qual nenhuma nova tentativa\n"
    "            começa (None: sem limite de tempo)\n\n"
    "    Returns:\n"
    "        Decorador que repete a função nos erros transitórios de RETRYABLE_EXCEPTIONS\n"
    "    "};

// ---------------------------------------------------------------------------
// Load step
// ---------------------------------------------------------------------------

bool bind_transient_errors(PyObject* m) {
  // A malformed or refused answer is not here: at temperature 0 the same request gets the
  // same answer, so the engine repairs or re-asks it itself.
  Ref own_rate_limit = sv::global(m, SV_NAME("SorvaneRateLimitError"));
  // The single-element tuple is bound first, so RETRYABLE_EXCEPTIONS still holds the module's own
  // rate-limit error if openai does not import.
  if (!own_rate_limit) return false;
  Ref transient(PyTuple_Pack(1, own_rate_limit.get()));
  if (!transient || !sv::bind(m, "RETRYABLE_EXCEPTIONS", transient.get())) return false;

  if (!sv::bind_from(m, "openai",
                     {"APIConnectionError", "APITimeoutError", "InternalServerError",
                      "RateLimitError"})) {
    // Only an ImportError is tolerated. After logging it, the load goes on with the single-element
    // tuple.
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return false;
    PyErr_Clear();
    return sv::log(m, "error",
                   SV_NAME("Pacote 'openai' nao importou: erros de rede do provider OpenAI nao "
                           "serao repetidos. Reinstale a dependencia (pip install openai)."),
                   {});
  }
  // Rebuilt from the globals just bound. PyTuple_SET_ITEM takes over each class's reference.
  Ref extended(PyTuple_New(5));
  if (!extended) return false;
  const char* const order[] = {"SorvaneRateLimitError", "RateLimitError", "APITimeoutError",
                               "APIConnectionError", "InternalServerError"};
  for (Py_ssize_t i = 0; i < 5; ++i) {
    Ref cls = sv::global(m, order[i]);
    if (!cls) return false;
    PyTuple_SET_ITEM(extended.get(), i, cls.release());
  }
  return sv::bind(m, "RETRYABLE_EXCEPTIONS", extended.get());
}

}  // namespace

bool exec_retry(PyObject* m) {
  if (!sv::bind_import(m, "logging") || !sv::bind_import(m, "threading") ||
      !sv::bind_import(m, "time")) {
    return false;
  }
  if (!sv::bind_from(m, "enum", {"Enum"}) || !sv::bind_from(m, "typing", {"Tuple", "Type"})) {
    return false;
  }
  if (!sv::bind_from(m, "functools", {"partial"})) return false;
  if (!sv::bind_from(m, "tenacity",
                     {"RetryCallState", "retry", "retry_if_exception", "stop_after_attempt",
                      "stop_before_delay", "wait_random_exponential"})) {
    return false;
  }
  // The package's own RateLimitError is bound as SorvaneRateLimitError so it does not collide with
  // openai's RateLimitError, which bind_transient_errors binds later.
  if (!sv::bind_from_as(m, "exceptions", 1,
                        {{"ModelError", nullptr}, {"RateLimitError", "SorvaneRateLimitError"}})) {
    return false;
  }

  // The logger is bound before bind_transient_errors, whose failed-import branch logs an error.
  Ref logging = sv::global(m, SV_NAME("logging"));
  Ref name = logging ? sv::global(m, SV_NAME("__name__")) : Ref();
  if (!name) return false;
  Ref logger = sv::call_method(logging.get(), SV_NAME("getLogger"), {name.get()});
  if (!logger || !sv::bind(m, "logger", logger.get())) return false;

  // The functions are bound last; create_retry_decorator looks up _is_transient, _wait_retry_after
  // and _log_retry as module globals when it is called.
  if (!bind_transient_errors(m)) return false;
  return sv::bind_function(m, kLogRetry) && sv::bind_function(m, kTransient) &&
         sv::bind_function(m, kWait) && sv::bind_function(m, kCreate);
}

}  // namespace resilience

namespace {

int exec_module(PyObject* m) {
  if (!sv::ready()) return -1;
  // exec_retry runs first because the breaker reads the Enum, time and threading globals it binds.
  if (!resilience::exec_retry(m) || !resilience::exec_breaker(m)) return -1;
  return 0;
}

}  // namespace

SV_MODULE(resilience, exec_module,
          "Resiliência nas chamadas aos providers: retry de erros transitórios e circuit "
          "breaker para processamento em lote.")
