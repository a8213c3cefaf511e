/*
 * Checks the core collections by running short operation sequences and comparing size, contents,
 * returned values and log output with expected ones. Most array cases start from a small literal
 * array, apply one operation and copy out the live elements. The swap-back cases also read the
 * host log, where a bad index is reported. The linked-list cases hold extra node references to
 * show what outlives removal, and the int map is replayed against a standard map.
 */
#include "keldra/core/collections/DoubleLinkedList.h"
#include "keldra/core/collections/DynamicArray.h"
#include "keldra/core/collections/ListExtension.h"
#include "keldra/core/collections/FlatIntMap.h"
#include "support/HostFixture.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{

using Keldra::Core::Collection::AOT::DoubleLinkedList;
using Keldra::Core::Collection::AOT::DynamicArray;
using Keldra::Core::Collection::AOT::ListExtension;
using Keldra::Platform::LogType;

// Copies only the live range: an array of size 3 and capacity 6 yields three values, so spare
// slots do not reach a comparison.
std::vector<int> Elements(const DynamicArray<int>& array)
{
    return std::vector<int>(array.begin(), array.end());
}

// Passing a capacity equal to the number of values leaves no spare slot, so the next add has to
// grow the store; the default of 32 keeps growth out of the way.
DynamicArray<int> Make(std::initializer_list<int> values, int capacity = 32)
{
    DynamicArray<int> array(capacity);
    for (int v : values)
    {
        array.Add(v);
    }
    return array;
}

TEST(DynamicArrayTest, GrowthFromDefaultAndZeroCapacity)
{
    DynamicArray<int> array;
    EXPECT_EQ(array.Capacity(), 32);
    // The first 32 adds fill the default store; the 33rd finds it full and doubles it to 64.
    for (int i = 0; i < 33; ++i)
    {
        EXPECT_EQ(array.Add(i), i); // returns the old size
    }
    EXPECT_EQ(array.Capacity(), 64);
    EXPECT_EQ(array.Size(), 33);
    EXPECT_EQ(array[32], 32);

    DynamicArray<int> empty(0);
    EXPECT_EQ(empty.Capacity(), 0);
    // Doubling zero would stay at zero, so growth from an empty store starts at 8.
    empty.Add(1);
    EXPECT_EQ(empty.Capacity(), 8);

    // Adding an element of the array itself while it grows.
    DynamicArray<std::string> self(1);
    self.Add("first");
    // With capacity 1 the store is full, and the argument refers to a slot in it. The value has to
    // survive the replacement of that store.
    self.Add(self[0]);
    EXPECT_EQ(self[1], "first");
}

TEST(DynamicArrayTest, RemovalAndSearch)
{
    struct Case
    {
        const char* name;
        std::function<void(DynamicArray<int>&)> act;
        std::vector<int> expected;
    };
    // Each action runs on a fresh {1, 2, 3, 4} with capacity 4, so the adding cases also cross a
    // growth. AddIfNotExist(2) changes nothing while 5 is appended. AddRange on itself must add
    // the four original elements once, although the size of its source changes meanwhile.
    const Case cases[] = {
        {"RemoveAt last", [](auto& a) { a.RemoveAt(3); }, {1, 2, 3}},
        {"RemoveAt first", [](auto& a) { a.RemoveAt(0); }, {2, 3, 4}},
        {"RemoveRange middle", [](auto& a) { a.RemoveRange(1, 2); }, {1, 4}},
        {"RemoveRange to end", [](auto& a) { a.RemoveRange(2, 2); }, {1, 2}},
        {"RemoveRange none", [](auto& a) { a.RemoveRange(1, 0); }, {1, 2, 3, 4}},
        {"Remove present", [](auto& a) { EXPECT_TRUE(a.Remove(3)); }, {1, 2, 4}},
        {"Remove absent", [](auto& a) { EXPECT_FALSE(a.Remove(9)); }, {1, 2, 3, 4}},
        {"AddIfNotExist",
         [](auto& a)
         {
             a.AddIfNotExist(2);
             a.AddIfNotExist(5);
         },
         {1, 2, 3, 4, 5}},
        {"AddRange self", [](auto& a) { a.AddRange(a); }, {1, 2, 3, 4, 1, 2, 3, 4}},
        {"Clear", [](auto& a) { a.Clear(); }, {}},
    };
    for (const Case& c : cases)
    {
        auto array = Make({1, 2, 3, 4}, 4);
        c.act(array);
        EXPECT_EQ(Elements(array), c.expected) << c.name;
    }

    const auto array = Make({5, 6, 7, 6});
    EXPECT_EQ(array.IndexOf(6), 1);
    // The arguments are value, start and count. From 2 the search meets 7 and then 6 at index 3;
    // with a count of 1 it sees only the 7 and fails. A start equal to the size gives -1 instead
    // of throwing, and a count of 100 is cut off at the end.
    EXPECT_EQ(array.IndexOf(6, 2), 3);
    EXPECT_EQ(array.IndexOf(6, 2, 1), -1);
    EXPECT_EQ(array.IndexOf(6, 1, 0), -1);
    EXPECT_EQ(array.IndexOf(6, 4), -1);
    EXPECT_EQ(array.IndexOf(7, 0, 100), 2);
    EXPECT_TRUE(array.Contains(7));
    EXPECT_FALSE(array.Contains(8));
    // `count` is not used: the search runs to the end.
    EXPECT_EQ(array.FindIndex(1, 1, [](int v) { return v == 7; }), 2);
    EXPECT_EQ(array.FindIndex(0, 4, [](int v) { return v > 9; }), -1);
}

TEST(DynamicArrayTest, ReserveResizeAndBackingStore)
{
    auto array = Make({1, 2, 3}, 4);
    // With false as second argument the old contents are dropped: 1, 2, 3 do not reappear among
    // the ten zeros.
    array.Resize(10, false);
    EXPECT_EQ(array.Size(), 10);
    EXPECT_EQ(array.Capacity(), 10);
    EXPECT_EQ(Elements(array), std::vector<int>(10, 0)); // fresh default slots

    auto kept = Make({1, 2, 3}, 4);
    // Reserve changes the capacity only; with true, the three elements are carried into the new
    // store and the size stays 3.
    kept.Reserve(6, true);
    EXPECT_EQ(kept.Capacity(), 6);
    EXPECT_EQ(Elements(kept), (std::vector<int>{1, 2, 3}));
    kept.Reserve(2, false); // never shrinks
    EXPECT_EQ(kept.Capacity(), 6);

    // Slots past the size keep their values and are reachable by the indexer and ToArray.
    kept.RemoveAt(2);
    EXPECT_EQ(kept[2], 3);
    // The indexer is bounded by the capacity, not the size: slot 5 is writable although only two
    // elements are live.
    kept[5] = 42;
    EXPECT_EQ(kept.ToArray().size(), 6U);
    EXPECT_EQ(kept.ToArray()[5], 42);
    // Equal addresses show that ToArray hands out the backing store itself and not a copy, which
    // is also why its size is the capacity, 6.
    EXPECT_EQ(kept.ToArray().data(), kept.Data());

    // New slots of a grown store are default-constructed, whatever the element type.
    struct Seven
    {
        int value = 7;
        // On common ABIs a null pointer to data member is not all zero bits, so filling new slots
        // with zero bytes would fail here as well as on the 7.
        int Seven::*member = nullptr;
    };
    DynamicArray<Seven> sevens(1);
    sevens.Add(Seven{1, &Seven::value});
    sevens.Add(Seven{2, nullptr});
    // Capacity 1 doubles to 2; the jump to 8 belongs to growth from zero.
    ASSERT_EQ(sevens.Capacity(), 2);
    sevens.Reserve(5, true);
    EXPECT_EQ(sevens[0].value, 1);
    EXPECT_EQ(sevens[0].member, &Seven::value);
    EXPECT_EQ(sevens[1].value, 2);
    // Slots 2 to 4 lie past the size of 2, so they hold what the new store was built with.
    for (int i = 2; i < 5; ++i)
    {
        EXPECT_EQ(sevens[i].value, 7);
        EXPECT_EQ(sevens[i].member, nullptr);
    }
}

TEST(DynamicArrayTest, InvalidArgumentsThrowOutOfRange)
{
    // Each call builds its own temporary array, so a throw leaves nothing behind for the next one.
    // The indexer calls use capacity 4 and index 4, because 2 and 3 would still be inside the
    // store.
    const std::function<void()> calls[] = {
        [] { DynamicArray<int> a(-1); },
        [] {
            Make({1, 2}).RemoveAt(2);
        },
        [] {
            Make({1, 2}).RemoveAt(-1);
        },
        [] {
            Make({1, 2}).RemoveRange(2, 0);
        }, // index not below size
        [] {
            Make({1, 2}).RemoveRange(0, 3);
        },
        [] {
            Make({1, 2}).RemoveRange(-1, 1);
        },
        [] {
            Make({1, 2}).RemoveRange(0, -1);
        },
        [] {
            Make({1, 2}).Resize(-1, true);
        },
        [] {
            (void)Make({1, 2}).IndexOf(1, -1);
        },
        [] {
            (void)Make({1, 2}).FindIndex(-1, 1, [](int) { return true; });
        },
        [] {
            (void)Make({1, 2}, 4)[4];
        },
        [] {
            (void)Make({1, 2}, 4)[-1];
        },
    };
    int i = 0;
    for (const auto& call : calls)
    {
        EXPECT_THROW(call(), std::out_of_range) << "call " << i++;
    }
}

// EraseSwapBack reports a bad index to the log instead of throwing, so these tests need the host
// fixture to read it back.
class SwapBackTest : public Keldra::Testing::HostTest
{
};

TEST_F(SwapBackTest, DynamicArrayEraseSwapBack)
{
    struct Case
    {
        int index;
        std::vector<std::string> after;
        std::string returned;
        const char* logged; // null: nothing logged
    };
    // The last element fills the gap and is returned: erasing index 1 of a, b, c gives a, c and
    // returns "c". Erasing the last element moves nothing and returns a default value. The two
    // numbers in the message are the index and the size.
    const Case cases[] = {
        {1, {"a", "c"}, "c", nullptr},
        {2, {"a", "b"}, "", nullptr},
        {0, {"c", "b"}, "c", nullptr},
        {3, {"a", "b", "c"}, "", "[DynamicArrayExtensions](EraseSwapBack)invalid index:[3][3]"},
        {-1, {"a", "b", "c"}, "", "[DynamicArrayExtensions](EraseSwapBack)invalid index:[-1][3]"},
    };
    for (const Case& c : cases)
    {
        // Entries of an earlier case would otherwise be counted against this one.
        Log().Clear();
        DynamicArray<std::string> array;
        for (const char* s : {"a", "b", "c"})
        {
            array.Add(s);
        }
        EXPECT_EQ(array.EraseSwapBack(c.index), c.returned) << c.index;
        EXPECT_EQ(std::vector<std::string>(array.begin(), array.end()), c.after) << c.index;
        if (c.logged != nullptr)
        {
            EXPECT_EQ(Log().Texts(LogType::Error), std::vector<std::string>{c.logged});
        }
        else
        {
            EXPECT_TRUE(Log().Entries().empty());
        }
    }
}

TEST_F(SwapBackTest, ListExtensionEraseSwapBack)
{
    struct Case
    {
        std::vector<int> list;
        int index;
        std::vector<int> after;
        int returned;
        const char* logged;
    };
    // The result is 0 both for erasing the last element and for a bad index; only the list and the
    // log tell the two apart. A single element counts as the last one, so {7} becomes empty
    // without a log entry.
    const Case cases[] = {
        {{1, 2, 3}, 0, {3, 2}, 3, nullptr},
        {{1, 2, 3}, 2, {1, 2}, 0, nullptr},
        {{7}, 0, {}, 0, nullptr},
        {{1, 2}, 2, {1, 2}, 0, "[ListExtension](EraseSwapBack)invalid index:[2][2]"},
        {{}, 0, {}, 0, "[ListExtension](EraseSwapBack)invalid index:[0][0]"},
        {{1}, -3, {1}, 0, "[ListExtension](EraseSwapBack)invalid index:[-3][1]"},
    };
    for (const Case& c : cases)
    {
        Log().Clear();
        std::vector<int> list = c.list;
        EXPECT_EQ(ListExtension::EraseSwapBack(list, c.index), c.returned);
        EXPECT_EQ(list, c.after);
        EXPECT_EQ(Log().Texts(LogType::Error),
                  c.logged != nullptr ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
    }
}

TEST(DoubleLinkedListTest, AddLastRefusesDuplicatesAndTryRemoveKeepsLinks)
{
    DoubleLinkedList<std::string> list;
    EXPECT_TRUE(list.AddLast("A"));
    EXPECT_FALSE(list.AddLast("A"));
    EXPECT_EQ(list.Count(), 1);
    EXPECT_TRUE(list.AddLast("B"));
    EXPECT_TRUE(list.AddLast("C"));

    auto* a = list.Head();
    auto* b = a->Next.Get();
    auto* c = list.Tail();
    // The list gives up its reference to B on removal. Without this extra one, the raw pointer b
    // would dangle in the checks below.
    const DoubleLinkedList<std::string>::NodePtr holdB(b); // a walker standing on B
    EXPECT_TRUE(list.TryRemove("B"));
    EXPECT_FALSE(list.TryRemove("B"));
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(a->Next.Get(), c);
    EXPECT_EQ(c->Previous, a);
    EXPECT_EQ(b->Next.Get(), c); // the unlinked node still leads on
    EXPECT_EQ(b->Previous, a);
    // Validity and membership are separate: removal clears the link state but leaves IsValid set.
    EXPECT_TRUE(b->IsValid);
    EXPECT_FALSE(b->IsLinked());

    EXPECT_TRUE(list.TryRemove("A")); // head
    EXPECT_EQ(list.Head(), c);
    EXPECT_TRUE(list.TryRemove("C")); // tail and last
    EXPECT_EQ(list.Head(), nullptr);
    EXPECT_EQ(list.Tail(), nullptr);
    EXPECT_EQ(list.Count(), 0);
}

TEST(DoubleLinkedListTest, ClearKeepsHeldNodesAliveAndBumpsGeneration)
{
    DoubleLinkedList<int> list;
    for (int i = 0; i < 3; ++i)
    {
        list.AddLast(i);
    }
    const DoubleLinkedList<int>::NodePtr held(list.Head()->Next.Get());
    const auto generation = list.Generation();
    list.Clear();
    // A held node still leads to its old successors after Clear, so the changed number is what
    // reveals that the list was emptied.
    EXPECT_NE(list.Generation(), generation);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Head(), nullptr);
    EXPECT_EQ(held->Data, 1);
    ASSERT_TRUE(held->Next);
    // The next node is alive only because the held one owns it through Next.
    EXPECT_EQ(held->Next->Data, 2);
    EXPECT_TRUE(list.AddLast(1)); // the list no longer knows the old nodes
}

TEST(DoubleLinkedListTest, LongChainIsFreedWithoutRecursion)
{
    // Freeing a chain by letting each node release its successor nests one call per node; 200000
    // of them could exhaust the stack.
    auto list = std::make_unique<DoubleLinkedList<int>>();
    DoubleLinkedList<int>::NodePtr held;
    constexpr int k_Nodes = 200000;
    // Appending through the node links (AddLast searches for duplicates from the head).
    for (int i = 0; i < 100; ++i)
    {
        list->AddLast(i);
    }
    auto* tail = list->Tail();
    for (int i = 100; i < k_Nodes; ++i)
    {
        auto node = DoubleLinkedList<int>::Node::Create(i);
        // Previous is a plain pointer and Next an owning one, so neighbours do not keep each other
        // alive in a cycle.
        node->Previous = tail;
        // Taken before the move, which hands the reference over to the previous node and leaves
        // `node` empty.
        auto* raw = node.Get();
        tail->Next = std::move(node);
        tail = raw;
    }
    // Nodes 0 and 1 have no owner but the chain from the head, so they go with the list, while
    // node 2 has a second owner and stops the release there.
    held = DoubleLinkedList<int>::NodePtr(list->Head()->Next->Next.Get());
    list.reset(); // frees nodes 0..1, keeps the held chain
    EXPECT_EQ(held->Data, 2);
    held.Reset(); // frees the remaining chain iteratively
}

} // namespace

namespace
{

/// Random inserts, lookups and erases against std::unordered_map; keys crowd a small range so
/// probe runs collide, wrap around the table and get shifted back on erase.
TEST(FlatIntMapTest, AgreesWithAStandardMapUnderRandomOperations)
{
    // Move-only values make each shift inside the table a move; a lost or mixed-up value shows up
    // as a null or wrong number.
    Keldra::Core::Collection::FlatIntMap<std::unique_ptr<int>> map;
    std::unordered_map<int, int> reference;
    // A fixed seed yields the same sequence on each run, so a failure can be reproduced.
    std::mt19937 random(7);
    for (int step = 0; step < 200000; ++step)
    {
        // The 300 possible keys run from -2000 to 2784, so negative keys and zero occur too.
        const int key = static_cast<int>(random() % 300) * 16 - 2000; // multiples of 16 share home slots
        switch (random() % 3)
        {
        case 0:
        {
            // Indexing inserts a null pointer for an absent key. Null therefore means newly
            // inserted, and only then are both maps written; a present key keeps its old value in
            // both.
            std::unique_ptr<int>& value = map[key];
            if (!value)
            {
                value = std::make_unique<int>(step);
                reference[key] = step;
            }
            break;
        }
        case 1:
            EXPECT_EQ(map.Erase(key), reference.erase(key) == 1) << key;
            break;
        default:
        {
            const std::unique_ptr<int>* found = map.Find(key);
            const auto expected = reference.find(key);
            ASSERT_EQ(found != nullptr, expected != reference.end()) << key;
            if (found != nullptr)
            {
                EXPECT_EQ(**found, expected->second) << key;
            }
        }
        }
        ASSERT_EQ(map.Size(), reference.size());
    }
    std::size_t visited = 0;
    map.ForEach([&](int key, std::unique_ptr<int>& value) {
        ++visited;
        EXPECT_EQ(*value, reference.at(key));
    });
    EXPECT_EQ(visited, reference.size());

    std::size_t taken = 0;
    // The callback receives each matching entry's value and may empty it. The reference map is
    // pruned only afterwards, because the callback still looks the keys up there.
    map.ExtractIf([](int key) { return key < 0; },
                  [&](int key, std::unique_ptr<int>& value)
                  {
                      EXPECT_EQ(*value, reference.at(key));
                      value.reset();
                      ++taken;
                  });
    std::erase_if(reference, [](const auto& entry) { return entry.first < 0; });
    // Guards against a pass in which nothing was extracted.
    EXPECT_GT(taken, 0u);
    EXPECT_EQ(map.Size(), reference.size());
    // The survivors must still be found after their neighbours in the probe runs were taken out.
    for (const auto& [key, value] : reference)
    {
        ASSERT_NE(map.Find(key), nullptr) << key;
    }
    map.Clear();
    EXPECT_TRUE(map.Empty());
    // Looks up a key that was present just before Clear; 0 is the fallback when no key survived.
    EXPECT_EQ(map.Find(reference.empty() ? 0 : reference.begin()->first), nullptr);
}

} // namespace
