#pragma once

#include "foundation/cancelled_thread.h"

#include <string>
#include <utility>

namespace MorvekSubscription {

// Logs an exception that escaped an exported operation and gives the
// translated text for the operation's error record. Never throws.
std::string reportEscapedException(const char* function, const char* what) noexcept;

// The error record of an exported operation whose exception lastCatch
// stopped: the operation's failure code and the message, nothing else.
template <typename Record, int Code>
Record failedRecord(const std::string& message)
{
    Record record;
    record.code = Code;
    record.message = message;
    return record;
}

// Runs one exported operation. The host program must never see an exception
// from this library, so whatever escapes the operation is logged and turned
// into the error result that `onError` builds from the message.
template <typename Operation, typename OnError>
auto lastCatch(const char* function, Operation&& operation, OnError&& onError)
    -> decltype(operation())
{
    std::string message;
    try {
        return std::forward<Operation>(operation)();
    } catch (const std::exception& e) {
        message = reportEscapedException(function, e.what());
    } catch (...) {
        // A thread the host cancelled unwinds through the call.
        if (utils::unwindingCancelledThread())
            throw;
        message = reportEscapedException(function, nullptr);
    }
    return std::forward<OnError>(onError)(message);
}

} // namespace MorvekSubscription
