#include "core/waits.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>

#include <deque>
#include <thread>

namespace {

const QEvent::Type kStopEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

class StopEvent : public QEvent {
public:
    explicit StopEvent(int param) : QEvent(kStopEventType), m_param(param) {}
    int m_param;
};

int g_pumpDepth = 0;
std::deque<int> g_pendingStops; // stop requests met by the running pump, oldest first

// Receives stop requests on the UI thread. Inside a pump the request is kept for the pump to
// throw; outside one the ordinary event loop got it, and nothing handles it there.
class StopTarget : public QObject {
public:
    bool event(QEvent* e) override
    {
        if (e->type() != kStopEventType)
            return QObject::event(e);
        if (g_pumpDepth > 0)
            g_pendingStops.push_back(static_cast<StopEvent*>(e)->m_param);
        return true;
    }
};

StopTarget* Target()
{
    static QPointer<StopTarget> target;
    if (!target && QCoreApplication::instance()) {
        target = new StopTarget;
        target->moveToThread(QCoreApplication::instance()->thread());
        target->setParent(QCoreApplication::instance());
    }
    return target;
}

void ThrowIfStopMet()
{
    if (g_pendingStops.empty())
        return;
    const int param = g_pendingStops.front();
    g_pendingStops.pop_front();
    // Further requests met in the same dispatch go back to the queue: whichever loop
    // dispatches next takes them, as it would have had they stayed queued.
    while (!g_pendingStops.empty()) {
        PostStopMessage(g_pendingStops.front());
        g_pendingStops.pop_front();
    }
    throw stop_exception(param);
}

} // namespace

void PumpPendingMessages()
{
    if (!QCoreApplication::instance())
        return;
    ++g_pumpDepth;
    try {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    } catch (...) {
        --g_pumpDepth;
        throw;
    }
    --g_pumpDepth;
    ThrowIfStopMet();
}

bool PollUntil(PollPredicate predicate, void* context, unsigned intervalMs, unsigned timeoutMs)
{
    const std::uint64_t start = TickCountMs();
    std::uint64_t last = start;
    for (;;) {
        if (TickCountMs() - start >= timeoutMs)
            return false;
        PumpPendingMessages();
        if (TickCountMs() - last < intervalMs) {
            SleepMs(1);
            PumpPendingMessages();
            continue;
        }
        bool abort = false;
        if (predicate) {
            if (predicate(context, &abort))
                return true;
            if (abort)
                return false;
        }
        last = TickCountMs();
    }
}

bool PollUntil(const std::function<bool(bool* abort)>& predicate, unsigned intervalMs, unsigned timeoutMs)
{
    if (!predicate)
        return PollUntil(static_cast<PollPredicate>(nullptr), nullptr, intervalMs, timeoutMs);
    auto trampoline = [](void* ctx, bool* abort) {
        return (*static_cast<const std::function<bool(bool*)>*>(ctx))(abort);
    };
    return PollUntil(trampoline, const_cast<std::function<bool(bool*)>*>(&predicate), intervalMs, timeoutMs);
}

void PostStopMessage(int param)
{
    if (StopTarget* t = Target())
        QCoreApplication::postEvent(t, new StopEvent(param));
}

void SleepMs(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::uint64_t TickCountMs()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
