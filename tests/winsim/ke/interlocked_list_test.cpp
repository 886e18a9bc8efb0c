/*
 * Exercises the ExInterlocked list routines, which take the list head or entry together with the
 * spin lock that guards the list. Single-threaded tests pin down the return values and check that
 * IRQL comes back unchanged. A threaded test has producers and consumers share one list and
 * balances what went in against what came out, by count and by sum. Misuse is run through
 * EXPECT_DEATH, because a bug check ends the process it happens in.
 */
#include "executive_fixture.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

using InterlockedListTest = ExecutiveTest;

// The links are embedded, so an Item must stay at its address while it is on a list.
// CONTAINING_RECORD goes back from a link to its Item by subtracting the member's offset.
struct Item {
    LIST_ENTRY Link;
    SINGLE_LIST_ENTRY Next;
    int Value;
};

TEST_F(InterlockedListTest, DoublyLinkedOperationsReturnWhatTheListHeldBefore) {
    LIST_ENTRY head;
    InitializeListHead(&head);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    Item a{{}, {}, 1}, b{{}, {}, 2}, c{{}, {}, 3};

    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr); // empty
    // Null here means the list was empty before the insert, not that the insert failed.
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &b.Link, &lock), nullptr);
    EXPECT_EQ(ExInterlockedInsertHeadList(&head, &a.Link, &lock), &b.Link); // the old first
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &c.Link, &lock), &b.Link); // the old last
    // b went in first, then a ahead of it and c behind it, so taking from the head gives 1, 2, 3.
    for (int expected : {1, 2, 3}) {
        PLIST_ENTRY e = ExInterlockedRemoveHeadList(&head, &lock);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(CONTAINING_RECORD(e, Item, Link)->Value, expected);
    }
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
    EXPECT_TRUE(IsListEmpty(&head));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(KeTestSpinLock(&lock));
}

TEST_F(InterlockedListTest, SinglyLinkedPushAndPopAreLastInFirstOut) {
    SINGLE_LIST_ENTRY head{nullptr};
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    Item a{{}, {}, 1}, b{{}, {}, 2};
    // Callable at DISPATCH_LEVEL.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(ExInterlockedPopEntryList(&head, &lock), nullptr);
    EXPECT_EQ(ExInterlockedPushEntryList(&head, &a.Next, &lock), nullptr);
    EXPECT_EQ(ExInterlockedPushEntryList(&head, &b.Next, &lock), &a.Next);
    EXPECT_EQ(ExInterlockedPopEntryList(&head, &lock), &b.Next);
    EXPECT_EQ(ExInterlockedPopEntryList(&head, &lock), &a.Next);
    EXPECT_EQ(ExInterlockedPopEntryList(&head, &lock), nullptr);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
}

TEST_F(InterlockedListTest, ConcurrentProducersAndConsumersLoseNothing) {
    constexpr int kPerThread = 2000;
    LIST_ENTRY head;
    InitializeListHead(&head);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Sized once and never grown: the list points into the elements, and a reallocation would
    // leave those links dangling.
    std::vector<Item> items(2 * kPerThread);
    std::atomic<int> taken{0};
    std::atomic<long> sum{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 2; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerThread; ++i) {
                // Producer 0 fills slots 0 to 1999 and producer 1 slots 2000 to 3999, so no two
                // threads write the same item and no value repeats.
                Item &item = items[p * kPerThread + i];
                item.Value = p * kPerThread + i;
                if (i % 2)
                    ExInterlockedInsertHeadList(&head, &item.Link, &lock);
                else
                    ExInterlockedInsertTailList(&head, &item.Link, &lock);
            }
        });
    for (int c = 0; c < 2; ++c)
        threads.emplace_back([&] {
            // Consumers stop by count, since an empty list may only mean that the producers are
            // behind.
            while (taken < 2 * kPerThread) {
                if (PLIST_ENTRY e = ExInterlockedRemoveHeadList(&head, &lock)) {
                    sum += CONTAINING_RECORD(e, Item, Link)->Value;
                    ++taken;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(taken, 2 * kPerThread);
    // The values 0 to 3999 add up to 4000 * 3999 / 2 = 7998000. The count alone would miss one
    // item taken twice while another was lost.
    EXPECT_EQ(sum, static_cast<long>(2 * kPerThread) * (2 * kPerThread - 1) / 2);
    EXPECT_TRUE(IsListEmpty(&head));
}

TEST(InterlockedListDeathTest, HeldLockAndCorruptListBugCheck) {
    EXPECT_DEATH(
        {
            LIST_ENTRY head;
            InitializeListHead(&head);
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            Item a{};
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            ExInterlockedInsertTailList(&head, &a.Link, &lock);
        },
        "SPIN_LOCK_ALREADY_OWNED");
    // As the sole entry, a should have both links pointing at the head; the changed Blink breaks
    // that agreement before the removal.
    EXPECT_DEATH(
        {
            LIST_ENTRY head;
            InitializeListHead(&head);
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            Item a{};
            Item b{};
            ExInterlockedInsertTailList(&head, &a.Link, &lock);
            a.Link.Blink = &b.Link; // a stray write over the entry's back link
            ExInterlockedRemoveHeadList(&head, &lock);
        },
        "KERNEL_SECURITY_CHECK_FAILURE");
    EXPECT_DEATH(
        {
            LIST_ENTRY head;
            InitializeListHead(&head);
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KIRQL old;
            KeRaiseIrql(HIGH_LEVEL, &old);
            ExInterlockedRemoveHeadList(&head, &lock);
        },
        "IRQL_NOT_LESS_OR_EQUAL.*\n.*ExInterlockedRemoveHeadList called at above DISPATCH_LEVEL");
}

} // namespace
