// CircuitState and CircuitBreaker, a Python class with native methods run under its lock.
#include "resilience/resilience.hpp"

namespace resilience {
namespace {

using sv::Ref;

constexpr const char* kClass = "CircuitBreaker";

// ---------------------------------------------------------------------------
// Small pieces
// ---------------------------------------------------------------------------

using sv::attr;
using sv::no_args;

// Returns false with the Python error left set when the attribute cannot be assigned, so each
// caller can chain several assignments with || and return nullptr on the first failure.
bool set(PyObject* self, PyObject* name, PyObject* value) {
  return PyObject_SetAttr(self, name, value) == 0;
}

// Also indexes member_cache, so the three enumerators must stay 0, 1 and 2 to match the array
// size.
enum Member { kClosed, kOpen, kHalfOpen };

// One slot per Member, used only through member(), which passes the CircuitState object read at
// that call.
sv::ClassAttr member_cache[3];

// CircuitState.<member>, where CircuitState is the module's global read at each use.
Ref member(PyObject* states, Member which) {
  // The attribute names must match the member names created in bind_circuit_state.
  PyObject* name = which == kClosed ? SV_NAME("CLOSED")
                   : which == kOpen ? SV_NAME("OPEN")
                                    : SV_NAME("HALF_OPEN");
  return member_cache[which].get(states, name);
}

// state == CircuitState.<member>: 1, 0, or -1 on error.
int is(PyObject* state, PyObject* states, Member which) {
  // A failed member lookup is reported as -1 before comparing, so callers only need to check for a
  // negative result.
  Ref m = member(states, which);
  if (!m) return -1;
  return sv::eq(state, m.get());
}

// self._state, and CircuitState (the module's global) to compare it with, read at
// each call.
struct Current {
  // Both references are filled by read() and must be refreshed with another read() after anything
  // changes self._state.
  Ref state, states;
  // Fails if self._state is missing. reset_body and init therefore do not use it, because they run
  // before _state exists.
  bool read(PyObject* module, PyObject* self) {
    state = attr(self, SV_NAME("_state"));
    if (!state) return false;
    states = sv::global(module, SV_NAME("CircuitState"));
    return static_cast<bool>(states);
  }
  int is(Member which) const { return resilience::is(state.get(), states.get(), which); }
  Ref member(Member which) const { return resilience::member(states.get(), which); }
  // self._state = CircuitState.OPEN, and the transition logged as a warning.
  bool open(PyObject* module, PyObject* self, PyObject* fmt, std::initializer_list<PyObject*> args = {}) const {
    // Stops at the first failure. The state is set before the warning is logged, so a logging
    // error still leaves the circuit OPEN.
    Ref open = member(kOpen);
    return open && set(self, SV_NAME("_state"), open.get()) && sv::log(module, "warning", fmt, args);
  }
};

// Runs `body(module, self)` inside `with self._lock:`.
template <typename Body>
PyObject* locked(PyObject* module, PyObject* self, Body body) {
  // Every public method goes through here, so a breaker whose __init__ did not finish (no _lock)
  // raises on each call.
  Ref lock = attr(self, SV_NAME("_lock"));
  if (!lock) return nullptr;
  sv::With block;
  if (!block.enter(lock.get())) return nullptr;
  // The body's result, nullptr on error, is handed to the exit step together with Py_None.
  return block.exit(body(module, self), Py_None);
}

// self._recovery_elapsed() as a truth value: 1, 0, or -1 on error.
int recovery_over(PyObject* self) {
  // Called only from bodies that already hold the lock. It goes through the Python method, so an
  // override of _recovery_elapsed is honored.
  Ref elapsed = sv::call_method(self, SV_NAME("_recovery_elapsed"), {});
  if (!elapsed) return -1;
  return PyObject_IsTrue(elapsed.get());
}

// Reads time.time() through the module's `time` global, which exec_retry binds.
Ref now(PyObject* module) {
  Ref time = sv::global(module, SV_NAME("time"));
  if (!time) return {};
  return sv::call_method(time.get(), SV_NAME("time"), {});
}

// ---------------------------------------------------------------------------
// Bodies (run with the lock held)
// ---------------------------------------------------------------------------

PyObject* state_body(PyObject* module, PyObject* self) {
  // Reports the state without changing it. Example: recovery_timeout 60, last failure at 100, now
  // 170: 70 >= 60, so the result is HALF_OPEN while _state is still OPEN.
  Current c;
  if (!c.read(module, self)) return nullptr;
  int open = c.is(kOpen);
  if (open < 0) return nullptr;
  if (open) {
    int t = recovery_over(self);
    if (t < 0) return nullptr;
    if (t) return c.member(kHalfOpen).release();
  }
  return c.state.release();
}

// Returns True or False, the decision a caller uses before making the protected call.
PyObject* can_execute_body(PyObject* module, PyObject* self) {
  Current c;
  if (!c.read(module, self)) return nullptr;
  int t = c.is(kClosed);
  if (t < 0) return nullptr;
  if (t) Py_RETURN_TRUE;

  t = c.is(kOpen);
  if (t < 0) return nullptr;
  if (t) {
    t = recovery_over(self);
    if (t < 0) return nullptr;
    if (!t) Py_RETURN_FALSE;
    // The caller that triggers OPEN -> HALF_OPEN is itself the probe. _probe_in_flight is set here
    // so any concurrent caller gets False from the HALF_OPEN branch below.
    Ref half_open = c.member(kHalfOpen);
    if (!half_open || !set(self, SV_NAME("_state"), half_open.get()) ||
        !set(self, SV_NAME("_probe_in_flight"), Py_True)) {
      return nullptr;
    }
    if (!sv::log(module, "info", SV_NAME("Circuit breaker: OPEN -> HALF_OPEN (chamada de teste)"),
                 {})) {
      return nullptr;
    }
    Py_RETURN_TRUE;
  }

  // HALF_OPEN: one probe at a time.
  Ref probe = attr(self, SV_NAME("_probe_in_flight"));
  // Claiming the probe sets the flag to True. Only record_success, record_failure or reset clear
  // it, so until one of them is called every other caller is refused.
  if (!probe) return nullptr;
  t = PyObject_IsTrue(probe.get());
  if (t < 0) return nullptr;
  if (t) Py_RETURN_FALSE;
  if (!set(self, SV_NAME("_probe_in_flight"), Py_True)) return nullptr;
  Py_RETURN_TRUE;
}

// Whatever the state, the circuit ends CLOSED with no failures. The info line is logged only when
// leaving HALF_OPEN, and it is logged before _state is changed.
PyObject* record_success_body(PyObject* module, PyObject* self) {
  Current c;
  if (!c.read(module, self)) return nullptr;
  int t = c.is(kHalfOpen);
  if (t < 0) return nullptr;
  if (t && !sv::log(module, "info", SV_NAME("Circuit breaker: HALF_OPEN -> CLOSED (recuperado)"),
                    {})) {
    return nullptr;
  }
  Ref closed = c.member(kClosed);
  Ref zero(PyLong_FromLong(0));
  if (!closed || !zero || !set(self, SV_NAME("_state"), closed.get()) ||
      !set(self, SV_NAME("_failure_count"), zero.get()) ||
      !set(self, SV_NAME("_probe_in_flight"), Py_False)) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Counts the failure and restarts the recovery clock before any state check. A failure while OPEN
// therefore pushes back the moment _recovery_elapsed turns true.
PyObject* record_failure_body(PyObject* module, PyObject* self) {
  Ref count = attr(self, SV_NAME("_failure_count"));
  if (!count) return nullptr;
  Ref one(PyLong_FromLong(1));
  if (!one) return nullptr;
  // The in-place add works for any number type. For an int it yields a new object, which is why it
  // is stored back with set.
  Ref more(PyNumber_InPlaceAdd(count.get(), one.get()));
  if (!more || !set(self, SV_NAME("_failure_count"), more.get())) return nullptr;
  Ref t_now = now(module);
  if (!t_now || !set(self, SV_NAME("_last_failure_time"), t_now.get()) ||
      !set(self, SV_NAME("_probe_in_flight"), Py_False)) {
    return nullptr;
  }

  // _state is read only after the counters are stored, so this branch runs on the updated
  // counters.
  Current c;
  if (!c.read(module, self)) return nullptr;
  int t = c.is(kHalfOpen);
  if (t < 0) return nullptr;
  if (t) {
    if (!c.open(module, self, SV_NAME("Circuit breaker: HALF_OPEN -> OPEN (falha na recuperação)"))) return nullptr;
    Py_RETURN_NONE;
  }
  t = c.is(kClosed);
  if (t < 0) return nullptr;
  if (!t) Py_RETURN_NONE;  // already OPEN: only the count and the time move
  Ref failures = attr(self, SV_NAME("_failure_count"));
  if (!failures) return nullptr;
  Ref threshold = attr(self, SV_NAME("_failure_threshold"));
  if (!threshold) return nullptr;
  // Example: threshold 5, count 4 becomes 5, and 5 >= 5 opens the circuit. The count is not reset
  // on opening; only record_success and reset zero it.
  t = PyObject_RichCompareBool(failures.get(), threshold.get(), Py_GE);
  if (t < 0) return nullptr;
  if (t) {
    // The new failure count fills the %d of the message.
    if (!c.open(module, self, SV_NAME("Circuit breaker: CLOSED -> OPEN (%d falhas consecutivas)"),
                {failures.get()})) {
      return nullptr;
    }
  }
  Py_RETURN_NONE;
}

// A call that used its whole time budget without an answer: the provider is down, not
// flaky, and each further call would wait as long. Counted as a failure, it also opens a
// closed circuit at once.
PyObject* record_timeout_body(PyObject* module, PyObject* self) {
  // The body is called directly rather than the locked method, because this already runs under
  // self._lock and threading.Lock is not reentrant.
  Ref counted(record_failure_body(module, self));
  if (!counted) return nullptr;
  // The state is read again because record_failure_body may have moved it. If that call already
  // opened the circuit, the CLOSED check fails and no second transition is logged.
  Current c;
  if (!c.read(module, self)) return nullptr;
  int t = c.is(kClosed);
  if (t < 0) return nullptr;
  if (!t) Py_RETURN_NONE;
  if (!c.open(module, self, SV_NAME("Circuit breaker: CLOSED -> OPEN (provider sem resposta no prazo)"))) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// CircuitState is read directly instead of through Current, because init calls this before _state
// exists.
PyObject* reset_body(PyObject* module, PyObject* self) {
  Ref states = sv::global(module, SV_NAME("CircuitState"));
  if (!states) return nullptr;
  Ref closed = member(states.get(), kClosed);
  // The zero also serves as _last_failure_time, so the recovery clock starts from time 0.
  Ref zero(PyLong_FromLong(0));
  if (!closed || !zero || !set(self, SV_NAME("_state"), closed.get()) ||
      !set(self, SV_NAME("_failure_count"), zero.get()) ||
      !set(self, SV_NAME("_last_failure_time"), zero.get()) ||
      !set(self, SV_NAME("_probe_in_flight"), Py_False)) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------

extern sv::Method kInit;

// The instance starts with no _lock, so the locked methods raise until the last step here has run.
PyObject* init(PyObject* module, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
  Ref a[2];
  if (!sv::parse(kInit, args, nargs, kwnames, a)) return nullptr;
  if (!set(self, SV_NAME("_failure_threshold"), a[0].get()) ||
      !set(self, SV_NAME("_recovery_timeout"), a[1].get())) {
    return nullptr;
  }
  // The rest of the initial state is the state a reset gives, set in the same order.
  Ref initial(reset_body(module, self));
  if (!initial) return nullptr;
  Ref threading = sv::global(module, SV_NAME("threading"));
  if (!threading) return nullptr;
  Ref lock = sv::call_method(threading.get(), SV_NAME("Lock"), {});
  if (!lock || !set(self, SV_NAME("_lock"), lock.get())) return nullptr;
  Py_RETURN_NONE;
}

extern sv::Method kRecoveryElapsed;

// Compares time.time() minus _last_failure_time with _recovery_timeout. Example: 170 - 100 = 70 >=
// 60 gives True.
PyObject* recovery_elapsed(PyObject* module, PyObject* self, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_args(kRecoveryElapsed.name, args, nargs, kwnames)) return nullptr;
  Ref t_now = now(module);
  if (!t_now) return nullptr;
  Ref last = attr(self, SV_NAME("_last_failure_time"));
  if (!last) return nullptr;
  Ref elapsed(PyNumber_Subtract(t_now.get(), last.get()));
  if (!elapsed) return nullptr;
  Ref timeout = attr(self, SV_NAME("_recovery_timeout"));
  if (!timeout) return nullptr;
  // Returns whatever the >= comparison gives, normally a bool; callers read it through
  // PyObject_IsTrue.
  return PyObject_RichCompare(elapsed.get(), timeout.get(), Py_GE);
}

// A public method: no arguments besides the instance, the body run under the lock.
template <sv::Method& Decl, PyObject* (*Body)(PyObject*, PyObject*)>
PyObject* locked_method(PyObject* module, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  // Decl.name supplies the method name in the error raised for unexpected arguments.
  if (!no_args(Decl.name, args, nargs, kwnames)) return nullptr;
  return locked(module, self, Body);
}

// Declared ahead because each locked_method instantiation takes its own Method as a template
// argument before that Method is defined.
extern sv::Method kState, kCanExecute, kRecordSuccess, kRecordFailure, kRecordTimeout, kReset;

// Defaults: the circuit opens after 5 consecutive failures and waits 60 seconds before a probe.
sv::Method kInit = {"__init__", init,
                    {{"failure_threshold", sv::T::Int, 5}, {"recovery_timeout", sv::T::Int, 60}}};
sv::Method kState = {
    "state", locked_method<kState, state_body>, {},
    "Estado atual do circuito, como uma chamada o encontraria.\n\n"
    "        OPEN com o tempo de recuperação já esgotado aparece como HALF_OPEN;\n"
    "        a transição só acontece em can_execute().\n"
    "        ",
    sv::Method::Kind::Property};
sv::Method kRecoveryElapsed = {
    "_recovery_elapsed", recovery_elapsed, {},
    "Indica se recovery_timeout segundos já passaram desde a última falha (chamar com o lock)."};
sv::Method kCanExecute = {
    "can_execute", locked_method<kCanExecute, can_execute_body>, {},
    "Indica se a chamada protegida pode ser feita agora.\n\n"
    "        Em OPEN, passado o tempo de recuperação, vai para HALF_OPEN e libera uma\n"
    "        única chamada de teste; as demais são recusadas até o resultado dela.\n"
    "        "};
sv::Method kRecordSuccess = {"record_success", locked_method<kRecordSuccess, record_success_body>,
                             {}, "Registra sucesso: fecha o circuito e zera as falhas."};
sv::Method kRecordFailure = {
    "record_failure", locked_method<kRecordFailure, record_failure_body>, {},
    "Registra falha: conta a falha e abre o circuito no threshold ou se o teste falhou."};
sv::Method kRecordTimeout = {
    "record_timeout", locked_method<kRecordTimeout, record_timeout_body>, {},
    "Registra uma chamada que esgotou o prazo sem resposta: conta como falha e abre o\n"
    "        circuito na hora (um provider que não responde faria cada chamada esperar o prazo\n"
    "        inteiro).\n"
    "        "};
sv::Method kReset = {"reset", locked_method<kReset, reset_body>, {},
                     "Volta ao estado inicial: CLOSED, sem falhas."};

constexpr const char* kDoc =
    "\n"
    "    Circuit breaker para proteger contra falhas em cascata no batch processing.\n"
    "\n"
    "    States:\n"
    "        CLOSED  - Operação normal, contando falhas consecutivas.\n"
    "        OPEN    - Bloqueado após atingir threshold. Espera recovery_timeout para testar.\n"
    "        HALF_OPEN - Permite uma chamada de teste; sucesso volta a CLOSED, falha volta a "
    "OPEN.\n"
    "\n"
    "    Args:\n"
    "        failure_threshold: Número de falhas consecutivas para abrir o circuito\n"
    "        recovery_timeout: Segundos para aguardar antes de tentar novamente (HALF_OPEN)\n"
    "    ";

// Builds CircuitState with the functional Enum API. Each member's value equals its name, and
// module and qualname are set to this module's __name__ and CircuitState.
bool bind_circuit_state(PyObject* m) {
  Ref enum_type = sv::global(m, SV_NAME("Enum"));
  if (!enum_type) return false;
  Ref names(Py_BuildValue("[(ss)(ss)(ss)]", "CLOSED", "CLOSED", "OPEN", "OPEN", "HALF_OPEN",
                          "HALF_OPEN"));
  // A failed Py_BuildValue skips the lookup and leaves modname empty, so one check covers both
  // failures.
  Ref modname = names ? sv::global(m, SV_NAME("__name__")) : Ref();
  if (!modname) return false;
  Ref cls = sv::call(enum_type.get(), {SV_NAME("CircuitState"), names.get()},
                     {{"module", modname.get()}, {"qualname", SV_NAME("CircuitState")}});
  return cls && sv::bind(m, "CircuitState", cls.get());
}

const sv::Class kCircuitBreaker = {
    kClass, kDoc,
    {&kInit, &kState, &kRecoveryElapsed, &kCanExecute, &kRecordSuccess, &kRecordFailure,
     &kRecordTimeout, &kReset}};

}  // namespace

// Binds CircuitState, then the class, stopping at the first failure. Both need Enum and time,
// which exec_retry binds first.
bool exec_breaker(PyObject* m) {
  return bind_circuit_state(m) && sv::bind_class(m, kCircuitBreaker);
}

}  // namespace resilience
