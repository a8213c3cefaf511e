// Event dispatch to 1 and 8 listeners, next to Boost.Signals2 and a plain std::function loop.
#include "keldra/core/events/EventDispatcherAOT.h"
#include "support/AllocCounter.h"

#include <benchmark/benchmark.h>
#include <boost/signals2/signal.hpp>
#include <functional>
#include <memory>
#include <vector>

namespace
{

using Keldra::Core::AOT::EventDispatcherAOT;
using Keldra::Core::AOT::EventParam;

// The listener that the dispatch benchmarks share. Its work is a single addition, so the cost of
// reaching it dominates the timing.
struct Counter
{
    long long sum = 0;
    void OnEvent(const EventParam& param) { sum += param.intValue; }
};

// These ids feed the array_id and map_id captures below, which run the same code and differ only
// in the id they dispatch.
constexpr int k_ArrayId = 100;
constexpr int k_MapId = 100000;

// Registers state.range(0) listeners for one event id, then times the dispatch alone. Bound picks
// at compile time how the delegate is made: the method as a template argument, or as a pointer
// passed at run time. Both arms of the conditional are compiled and must give the same delegate
// type.
template <bool Bound> void BM_Dispatch_EventDispatcher(benchmark::State& state, int eventId)
{
    const auto listeners = static_cast<std::size_t>(state.range(0));
    // Sized once and never grown. The delegates hold addresses of its elements, which a
    // reallocation would leave dangling.
    std::vector<Counter> counters(listeners);
    EventDispatcherAOT dispatcher;
    for (Counter& counter : counters)
    {
        dispatcher.AddEventListener(
            eventId, Bound ? EventDispatcherAOT::ActionEventParam::Bind<&Counter::OnEvent>(&counter)
                           : EventDispatcherAOT::ActionEventParam(&counter, &Counter::OnEvent));
    }
    const EventParam param(7);
    // Opened after the listeners are registered, so the scope covers dispatching and not
    // subscribing.
    Keldra::Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        dispatcher.DispatchValue(eventId, param);
    }
    // Using a sum after the loop gives the listeners' additions a visible result.
    benchmark::DoNotOptimize(counters.front().sum);
}
// A member function given at run time, and one bound at compile time (`Delegate::Bind`).
void BM_Dispatch_EventDispatcher_Member(benchmark::State& state, int eventId)
{
    BM_Dispatch_EventDispatcher<false>(state, eventId);
}
void BM_Dispatch_EventDispatcher_Bound(benchmark::State& state, int eventId)
{
    BM_Dispatch_EventDispatcher<true>(state, eventId);
}
// Each registration runs with one listener and with eight. The run-time member form is measured
// with both ids, the bound form only with the array id.
BENCHMARK_CAPTURE(BM_Dispatch_EventDispatcher_Member, array_id, k_ArrayId)->Arg(1)->Arg(8);
BENCHMARK_CAPTURE(BM_Dispatch_EventDispatcher_Bound, array_id, k_ArrayId)->Arg(1)->Arg(8);
BENCHMARK_CAPTURE(BM_Dispatch_EventDispatcher_Member, map_id, k_MapId)->Arg(1)->Arg(8);

void BM_Dispatch_FunctionVector(benchmark::State& state)
{
    const auto listeners = static_cast<std::size_t>(state.range(0));
    std::vector<Counter> counters(listeners);
    std::vector<std::function<void(const EventParam&)>> callbacks;
    for (Counter& counter : counters)
    {
        // The lambda captures a reference to a vector element, so here too counters must keep its
        // size while the callbacks exist.
        callbacks.emplace_back([&counter](const EventParam& param) { counter.OnEvent(param); });
    }
    const EventParam param(7);
    for (auto _ : state)
    {
        for (const auto& callback : callbacks)
        {
            callback(param);
        }
        // Makes the compiler treat memory as read on each pass, so it cannot merge the additions
        // of several passes into one.
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(counters.front().sum);
}
BENCHMARK(BM_Dispatch_FunctionVector)->Arg(1)->Arg(8);

void BM_Dispatch_Signals2(benchmark::State& state)
{
    const auto listeners = static_cast<std::size_t>(state.range(0));
    std::vector<Counter> counters(listeners);
    boost::signals2::signal<void(const EventParam&)> signal;
    for (Counter& counter : counters)
    {
        // The returned connection is dropped, which does not disconnect the slot. The signal is
        // declared after counters and so is destroyed before the objects its slots refer to.
        signal.connect([&counter](const EventParam& param) { counter.OnEvent(param); });
    }
    const EventParam param(7);
    for (auto _ : state)
    {
        signal(param);
    }
    benchmark::DoNotOptimize(counters.front().sum);
}
BENCHMARK(BM_Dispatch_Signals2)->Arg(1)->Arg(8);

// Subscribing and unsubscribing the same ids: after warm-up only the list node is allocated.
void BM_Dispatch_AddRemoveCycle(benchmark::State& state)
{
    Counter counter;
    EventDispatcherAOT dispatcher;
    const EventDispatcherAOT::ActionEventParam callback(&counter, &Counter::OnEvent);
    // One add and remove for each of the four ids before the allocation scope opens, so first-use
    // setup for an id is not counted in the loop.
    for (int id = 1; id <= 4; ++id)
    {
        dispatcher.AddEventListener(id, callback);
        dispatcher.RemoveEventListener(id, callback);
    }
    Keldra::Bench::AllocationScope allocations(state);
    int id = 1;
    for (auto _ : state)
    {
        dispatcher.AddEventListener(id, callback);
        // Removing with the same delegate that was added leaves the id without this listener
        // again, so listeners do not pile up over the iterations.
        dispatcher.RemoveEventListener(id, callback);
        // Steps through 1, 2, 3, 4 and back to 1, staying within the ids that were warmed up.
        id = id == 4 ? 1 : id + 1;
    }
}
BENCHMARK(BM_Dispatch_AddRemoveCycle);

} // namespace
