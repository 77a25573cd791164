#pragma once
// Waits that keep the window alive, and the stop request that ends them.
//
// Long operations run on the UI thread inside the handler that started them and call
// PumpPendingMessages between their steps. A stop request is a posted event: events queued
// ahead of it are dispatched first, then the pump that meets it throws stop_exception. A stop
// request that reaches the ordinary event loop, with no pump running, is dropped.
#include <chrono>
#include <cstdint>
#include <functional>

#include "core/exceptions.h"

// The condition of PollUntil: true when the awaited state holds; sets *abort to end the
// wait as failed.
using PollPredicate = bool (*)(void* context, bool* abort);

// Dispatches every pending event; throws stop_exception when it meets a stop request.
void PumpPendingMessages();

// Waits, dispatching events all the time, until the predicate holds (true), sets the abort
// flag (false) or the time-out has passed (false). The first test comes after one interval.
// A null predicate waits the whole time-out.
bool PollUntil(PollPredicate predicate, void* context, unsigned intervalMs, unsigned timeoutMs);
bool PollUntil(const std::function<bool(bool* abort)>& predicate, unsigned intervalMs, unsigned timeoutMs);

// Posts the stop request to the UI thread's event queue.
void PostStopMessage(int param = 0);

// A plain sleep that dispatches nothing.
void SleepMs(unsigned ms);

// Milliseconds of a monotonic clock.
std::uint64_t TickCountMs();
