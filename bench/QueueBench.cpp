// Throughput of a queue fed by several producer threads through a queue group while one consumer
// drains it, as the destination worker does: one event at a time (front, remove) or in runs under
// one lock (frontRun, removeFront). A producer that finds the queue full retries.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "velto/events/HeartBeatEvent.h"
#include "velto/outputs/OutputConfig.h"
#include "velto/queues/EventCache.h"
#include "velto/queues/QueueGroup.h"

namespace {

constexpr std::uint64_t kCapacity = 4096;
// Far more events than the 4096 the queue is set up with, so a round passes through the queue many
// times over instead of fitting in it once.
constexpr std::size_t kEventsPerRound = 200000;

void pushDrain(benchmark::State& state, bool runs)
{
    const int producers = static_cast<int>(state.range(0));
    Velto::OutputConfig output;
    output.network.host = "192.0.2.1";
    output.network.port = 514;
    auto event = std::make_shared<Velto::HeartBeatEvent>("host", "HeartBeat", "Orvane", "5.8.0", "message");

    for (auto _ : state) {
        // Registry, group and queue are new in each iteration, so a round starts with an empty
        // queue. Their setup, and the starting and joining of the threads, fall inside the
        // measured time.
        Velto::EventCache registry(1);
        Velto::QueueGroup group;
        registry.syncQueues(group, kCapacity, {output});
        auto queue = group.find(output.getId());
        const std::size_t perProducer = kEventsPerRound / producers;
        // Rebuilt from the rounded share so that the consumer waits for exactly what is pushed:
        // with 3 producers 200000 / 3 gives 66666 and a total of 199998, and waiting for 200000
        // would never end.
        const std::size_t total = perProducer * producers;

        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&] {
                for (std::size_t i = 0; i < perProducer;) {
                    // Only an accepted push advances the count, so each producer delivers exactly
                    // perProducer events.
                    if (group.push(event) != Velto::PushResult::Refused) {
                        ++i;
                    } else {
                        std::this_thread::yield();
                    }
                }
            });
        }
        std::size_t drained = 0;
        std::vector<std::shared_ptr<Velto::Event>> batch;
        while (drained < total) {
            if (runs) {
                batch.clear();
                const std::size_t n = queue->frontRun(256, batch);
                if (n == 0) {
                    std::this_thread::yield();
                    continue;
                }
                // Counts what removeFront() reports, not the length of the run that was read.
                drained += queue->removeFront(n);
            } else {
                auto front = queue->front();
                if (!front) {
                    std::this_thread::yield();
                    continue;
                }
                bool flag = true;
                queue->remove(front, flag);
                ++drained;
            }
        }
        // The threads use this iteration's locals by reference, so they must end before those go
        // out of scope.
        for (auto& thread : threads) {
            thread.join();
        }
        // The setter replaces the earlier value, hence the running sum over the iterations.
        state.SetItemsProcessed(state.items_processed() + static_cast<std::int64_t>(total));
    }
}

void BM_PushDrainOneByOne(benchmark::State& state)
{
    pushDrain(state, false);
}

void BM_PushDrainRuns(benchmark::State& state)
{
    pushDrain(state, true);
}

// The work is spread over several threads, so the rate is taken from wall-clock time and not from
// the main thread's CPU time.
BENCHMARK(BM_PushDrainOneByOne)->ArgName("producers")->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushDrainRuns)->ArgName("producers")->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
