/*
 * Waits in epoll for descriptors and one timerfd, and passes each event to the handler kept in
 * m_entries under the key that epoll carries back. add() draws the key, modify() and remove() look
 * it up, and run() looks it up again for each event, so a registration removed mid-round is
 * skipped. setDeadline() arms the timer, whose expiry reaches run() as one more event.
 */
#include "reactor.h"

#include <cerrno>
#include <stdexcept>

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace velmora {

namespace {
// Key 0 belongs to the timer; m_nextKey starts at 1, so the two do not clash.
constexpr uint64_t kTimerKey = 0;
}

Reactor::Reactor(const Clock& clock)
    : m_clock(clock)
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_epoll < 0 || m_timer < 0) {
        throw std::runtime_error("epoll or timerfd unavailable");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTimerKey;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_timer, &ev);
}

Reactor::~Reactor()
{
    ::close(m_timer);
    ::close(m_epoll);
}

uint64_t Reactor::add(int fd, uint32_t events, Handler handler)
{
    // Keys count up and do not follow the fd, so when a descriptor number is reused, an event
    // queued under the old key does not reach the new handler.
    const uint64_t key = m_nextKey++;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
        throw std::runtime_error("epoll_ctl add failed");
    }
    m_entries.emplace(key, Entry{fd, std::move(handler)});
    return key;
}

void Reactor::modify(uint64_t key, uint32_t events)
{
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        return;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, it->second.fd, &ev);
}

void Reactor::remove(uint64_t key)
{
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        return;
    }
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
    m_entries.erase(it);
}

void Reactor::setDeadline(std::optional<uint64_t> deadline)
{
    itimerspec when{};
    if (deadline) {
        const uint64_t now = m_clock.nowMicros();
        // A deadline already past gets 1 microsecond, because an all-zero it_value would disarm
        // the timer. A delay of 2,500,000 becomes 2 s and 500,000,000 ns.
        const uint64_t delay = *deadline > now ? *deadline - now : 1;
        when.it_value.tv_sec = static_cast<time_t>(delay / 1'000'000);
        when.it_value.tv_nsec = static_cast<long>((delay % 1'000'000) * 1000);
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) {
            when.it_value.tv_nsec = 1000;
        }
    }
    ::timerfd_settime(m_timer, 0, &when, nullptr);
}

void Reactor::run()
{
    m_running = true;
    bool morePending = false;
    epoll_event events[64];
    while (m_running) {
        const int n = ::epoll_wait(m_epoll, events, 64, morePending ? 0 : -1);
        if (n < 0 && errno != EINTR) {
            break;
        }
        ++m_rounds;
        for (int i = 0; i < n && m_running; ++i) {
            const uint64_t key = events[i].data.u64;
            if (key == kTimerKey) {
                uint64_t expirations;
                // Read until empty: an unread expiry would keep the descriptor ready and wake the
                // loop again at once.
                while (::read(m_timer, &expirations, sizeof expirations) > 0) {
                }
                if (m_timerHandler) {
                    m_timerHandler();
                }
                continue;
            }
            auto it = m_entries.find(key);
            if (it == m_entries.end()) {
                continue; // removed earlier in this round
            }
            Handler handler = it->second.handler; // the entry may go away while it runs
            handler(events[i].events);
        }
        morePending = m_afterRound ? m_afterRound() : false;
    }
}

} // namespace velmora
