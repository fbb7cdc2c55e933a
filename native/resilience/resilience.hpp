// Module sorvane.resilience: retry policy over tenacity and thread-safe circuit breaker.
#pragma once
#include "common/sv.hpp"

namespace resilience {

// Binds the retry policy: imports, logger, RETRYABLE_EXCEPTIONS (with the optional
// openai errors), _log_retry and create_retry_decorator, in that order.
bool exec_retry(PyObject* module);

// Binds CircuitState and CircuitBreaker.
bool exec_breaker(PyObject* module);

}  // namespace resilience
