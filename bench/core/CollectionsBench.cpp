// DynamicArray Add and EraseSwapBack next to std::vector.
#include "keldra/core/collections/DynamicArray.h"
#include "keldra/core/collections/ListExtension.h"
#include "support/AllocCounter.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <random>
#include <vector>

namespace
{

using Keldra::Core::Collection::AOT::DynamicArray;
using Keldra::Core::Collection::AOT::ListExtension;

// The element type for the add and erase benchmarks: large enough that copying elements, not just
// loop overhead, shows in the results.
struct Matrix
{
    float m[16] = {};
};
// Sixteen 4-byte floats make 64 bytes. The check stops the build if the size changes, since that
// would alter the amount of data copied per operation.
static_assert(sizeof(Matrix) == 64);

// At 64 bytes per Matrix, one million adds write 64 MB of elements, not counting the copies made
// during growth.
constexpr int k_Adds = 1'000'000;
constexpr int k_Erases = 100'000;

// 1M adds from an empty container, growth included.
void BM_Add_DynamicArray(benchmark::State& state)
{
    const Matrix value{};
    for (auto _ : state)
    {
        // Constructed inside the loop, so each iteration pays again for growth from empty and for
        // releasing the storage.
        DynamicArray<Matrix> array;
        for (int i = 0; i < k_Adds; ++i)
        {
            array.Add(value);
        }
        benchmark::DoNotOptimize(array.Data());
    }
    // The iteration count is a 64-bit value, so the product does not overflow int: 3,000
    // iterations give 3,000,000,000 items.
    state.SetItemsProcessed(state.iterations() * k_Adds);
}
BENCHMARK(BM_Add_DynamicArray)->Unit(benchmark::kMillisecond);

void BM_Add_Vector(benchmark::State& state)
{
    const Matrix value{};
    for (auto _ : state)
    {
        // Also made anew per iteration and without reserve, to match the DynamicArray case.
        std::vector<Matrix> vector;
        for (int i = 0; i < k_Adds; ++i)
        {
            vector.push_back(value);
        }
        benchmark::DoNotOptimize(vector.data());
    }
    state.SetItemsProcessed(state.iterations() * k_Adds);
}
BENCHMARK(BM_Add_Vector)->Unit(benchmark::kMillisecond);

// Steady state: refill a container that already has room (no allocation).
void BM_AddSteady_DynamicArray(benchmark::State& state)
{
    const Matrix value{};
    DynamicArray<Matrix> array(k_Erases);
    // Opened after the array is built with its capacity, so that setup allocation stays outside
    // the measured scope.
    Keldra::Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        array.Clear();
        for (int i = 0; i < k_Erases; ++i)
        {
            array.Add(value);
        }
        benchmark::DoNotOptimize(array.Data());
    }
    state.SetItemsProcessed(state.iterations() * k_Erases);
}
BENCHMARK(BM_AddSteady_DynamicArray);

void BM_AddSteady_Vector(benchmark::State& state)
{
    const Matrix value{};
    std::vector<Matrix> vector;
    // Reserving up front gives the vector the same starting room as the DynamicArray; clear keeps
    // that capacity between iterations.
    vector.reserve(k_Erases);
    Keldra::Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        vector.clear();
        for (int i = 0; i < k_Erases; ++i)
        {
            vector.push_back(value);
        }
        benchmark::DoNotOptimize(vector.data());
    }
    state.SetItemsProcessed(state.iterations() * k_Erases);
}
BENCHMARK(BM_AddSteady_Vector);

// Draws one index for each removal, within the size the container has at that moment. With three
// elements the ranges would be 0..2, 0..1 and 0..0, so the last index is 0. The list is valid only
// for a container that starts with k_Erases elements and loses one per index. The fixed seed gives
// the erase benchmarks the same sequence.
std::vector<int> EraseIndices()
{
    std::mt19937 random(12345);
    std::vector<int> indices;
    for (int size = k_Erases; size > 0; --size)
    {
        indices.push_back(std::uniform_int_distribution<int>(0, size - 1)(random));
    }
    return indices;
}

// 100k random swap-back removals until empty.
void BM_EraseSwapBack_DynamicArray(benchmark::State& state)
{
    const auto indices = EraseIndices();
    DynamicArray<Matrix> array(k_Erases);
    for (auto _ : state)
    {
        // The previous iteration emptied the array, so it is refilled here with the clock stopped;
        // only the removals are timed.
        state.PauseTiming();
        array.Resize(k_Erases, true);
        state.ResumeTiming();
        for (int index : indices)
        {
            // Passing the result to DoNotOptimize keeps the compiler from dropping the returned
            // element.
            benchmark::DoNotOptimize(array.EraseSwapBack(index));
        }
    }
    state.SetItemsProcessed(state.iterations() * k_Erases);
}
BENCHMARK(BM_EraseSwapBack_DynamicArray);

void BM_EraseSwapBack_ListExtension(benchmark::State& state)
{
    const auto indices = EraseIndices();
    std::vector<Matrix> vector;
    for (auto _ : state)
    {
        state.PauseTiming();
        // The vector is empty at this point, so resize creates k_Erases zeroed matrices. The
        // capacity survives from the first iteration on.
        vector.resize(k_Erases);
        state.ResumeTiming();
        for (int index : indices)
        {
            // The vector is an argument here, so this runs the same removals on a std::vector
            // through the helper.
            benchmark::DoNotOptimize(ListExtension::EraseSwapBack(vector, index));
        }
    }
    state.SetItemsProcessed(state.iterations() * k_Erases);
}
BENCHMARK(BM_EraseSwapBack_ListExtension);

void BM_EraseSwapBack_Vector(benchmark::State& state)
{
    const auto indices = EraseIndices();
    std::vector<Matrix> vector;
    for (auto _ : state)
    {
        state.PauseTiming();
        vector.resize(k_Erases);
        state.ResumeTiming();
        for (int index : indices)
        {
            // The same contract: the moved element is returned (a default one for the last slot).
            Matrix moved{};
            // With five elements and index 1, element 4 is copied into slot 1 and the size drops
            // to 4. With index 4, 4 + 1 equals the size, so the copy is skipped and moved stays
            // zeroed.
            if (static_cast<std::size_t>(index) + 1 != vector.size())
            {
                moved = vector.back();
                vector[static_cast<std::size_t>(index)] = moved;
            }
            vector.pop_back();
            benchmark::DoNotOptimize(moved);
        }
    }
    state.SetItemsProcessed(state.iterations() * k_Erases);
}
BENCHMARK(BM_EraseSwapBack_Vector);

// Swap-back removal without returning the element, for reference.
void BM_EraseSwapBack_VectorNoResult(benchmark::State& state)
{
    const auto indices = EraseIndices();
    std::vector<Matrix> vector;
    for (auto _ : state)
    {
        state.PauseTiming();
        vector.resize(k_Erases);
        state.ResumeTiming();
        for (int index : indices)
        {
            auto& slot = vector[static_cast<std::size_t>(index)];
            // No test for the last slot is needed: there the element is assigned to itself and
            // then popped.
            slot = vector.back();
            vector.pop_back();
            benchmark::DoNotOptimize(slot);
        }
    }
    state.SetItemsProcessed(state.iterations() * k_Erases);
}
BENCHMARK(BM_EraseSwapBack_VectorNoResult);

// The checked indexer over 1M elements against raw pointer access.
void BM_Indexer_DynamicArray(benchmark::State& state)
{
    DynamicArray<float> array(k_Adds);
    array.Resize(k_Adds, false);
    for (auto _ : state)
    {
        float sum = 0;
        // Size() is called on each pass here and in the raw loop below, so the two differ only in
        // how an element is reached.
        for (int i = 0; i < array.Size(); ++i)
        {
            sum += array[i];
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_Indexer_DynamicArray);

void BM_Indexer_RawData(benchmark::State& state)
{
    DynamicArray<float> array(k_Adds);
    array.Resize(k_Adds, false);
    for (auto _ : state)
    {
        float sum = 0;
        // The pointer stays valid for the whole inner loop because nothing there resizes the
        // array.
        const float* data = array.Data();
        for (int i = 0; i < array.Size(); ++i)
        {
            sum += data[i];
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_Indexer_RawData);

} // namespace
