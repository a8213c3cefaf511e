/*
 * Checks an event dispatcher that keeps a list of delegates per positive event id, together with
 * the delegates, event parameters and object references it passes along. Most tests register named
 * listeners that append their name to a shared call list, dispatch an id, then compare the call
 * order and the logged errors. Listeners can carry a script that removes, adds, dispatches or
 * throws while the walk over their own list is running. Listeners must outlive their registration,
 * since delegates refer to them by address.
 */
#include "keldra/core/events/EventDispatcherAOT.h"
#include "support/HostFixture.h"

#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using Keldra::Core::MakeObject;
using Keldra::Core::MakeString;
using Keldra::Core::ObjectRef;
using Keldra::Core::AOT::AnyDelegate;
using Keldra::Core::AOT::CallbackShape;
using Keldra::Core::AOT::DelegateKey;
using Keldra::Core::AOT::EventDispatcherAOT;
using Keldra::Core::AOT::EventParam;
using Keldra::Core::AOT::EventParamExtensionsAOT;
using Keldra::Platform::LogType;
using Action = EventDispatcherAOT::Action;
using ActionParam = EventDispatcherAOT::ActionEventParam;
using ActionParam2 = EventDispatcherAOT::ActionEventParam2;
using ActionParam3 = EventDispatcherAOT::ActionEventParam3;
using ActionObject3 = EventDispatcherAOT::ActionObject3;

// A plain function cannot capture anything, so its calls are counted in a global that the test
// using it resets first.
int g_FreeCalls = 0;
void FreeListener()
{
    ++g_FreeCalls;
}
// Same signature as FreeListener, so a comparison of the two can differ only by the function.
void OtherFreeListener() {}
void FreeParamListener(const EventParam&) {}

// A named listener that records its calls and then runs its script.
struct Listener
{
    // Points to the call list of the fixture or test and does not own it, so listeners can share
    // one ordered record.
    std::vector<std::string>* calls;
    std::string name;
    std::function<void()> script;

    void Call()
    {
        // Recorded before the script runs, so a listener that throws or removes itself still
        // appears in the order.
        calls->push_back(name);
        if (script)
        {
            const auto run = script; // the script may replace itself
            run();
        }
    }
    // A second function on the same object, for telling delegates apart by function. It records
    // nothing, so calling it does not show up in the call list.
    void Other() {}
};

class EventDispatcherTest : public Keldra::Testing::HostTest
{
public:
    // The expected log texts spell this id out as 5, so they have to change with it.
    static constexpr int k_Id = 5;

    // The returned reference stays valid while more listeners are made, because appending to a
    // deque does not move its elements. Delegates and scripts rely on these addresses.
    Listener& Make(const std::string& name) { return m_Listeners.emplace_back(Listener{&m_Calls, name, {}}); }
    // Builds a new delegate on each call. Removing with a second one works because equality looks
    // at the object and function, not at the delegate instance.
    static Action Of(Listener& listener) { return Action(&listener, &Listener::Call); }
    // Empties the record while reading it, so each check sees only the calls made since the
    // previous one.
    std::vector<std::string> TakeCalls() { return std::exchange(m_Calls, {}); }
    std::vector<std::string> Errors() { return Log().Texts(LogType::Error); }

    EventDispatcherAOT m_Dispatcher;
    std::vector<std::string> m_Calls;
    std::deque<Listener> m_Listeners;
};

TEST_F(EventDispatcherTest, InvalidIdsAreRefusedByEveryOperation)
{
    Listener& a = Make("a");
    // Zero is refused like a negative id; the smallest usable id is 1.
    for (const int id : {0, -1})
    {
        Log().Clear();
        const std::string n = std::to_string(id);
        EXPECT_FALSE(m_Dispatcher.AddEventListener(id, Of(a)));
        EXPECT_FALSE(m_Dispatcher.RemoveEventListener(id, Of(a)));
        EXPECT_FALSE(m_Dispatcher.RemoveAllEventListener(id));
        EXPECT_FALSE(m_Dispatcher.Dispatch(id));
        // Both dispatch forms report under the same internal name, hence the message appears twice
        // below.
        EXPECT_FALSE(m_Dispatcher.DispatchValue(id, 1));
        // The size goes through the same positivity check, but its message names the size and not
        // an event id.
        m_Dispatcher.SetArrayStorageSize(id);
        EXPECT_EQ(Errors(), (std::vector<std::string>{
                                "[EventDispatcherAOT](AddEventListenerInternal) eventId is error " + n,
                                "[EventDispatcherAOT](RemoveEventListenerInternal) eventId is error " + n,
                                "[EventDispatcherAOT](RemoveAllEventListener) eventId is error " + n,
                                "[EventDispatcherAOT](DispatchInternal) eventId is error " + n,
                                "[EventDispatcherAOT](DispatchInternal) eventId is error " + n,
                                "[EventDispatcherAOT](SetArrayStorageSize) size is error " + n,
                            }));
    }
    Log().Clear();
    // The id is valid here, so the missing callback is the only reason to refuse. An empty
    // delegate and one built from a null function pointer are treated alike.
    EXPECT_FALSE(m_Dispatcher.AddEventListener(k_Id, Action()));
    EXPECT_FALSE(m_Dispatcher.RemoveEventListener(k_Id, Action(static_cast<void (*)()>(nullptr))));
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "[EventDispatcherAOT](AddEventListenerInternal) callback is null",
                            "[EventDispatcherAOT](RemoveEventListenerInternal) callback is null"}));
    // The refused sizes left the default in place.
    EXPECT_EQ(m_Dispatcher.ArrayStorageSize(), EventDispatcherAOT::k_DefaultArrayStorageSize);
}

TEST_F(EventDispatcherTest, ArrayAndMapIdsBehaveAlike)
{
    // 16383 is the last id inside the default array of 16384 and 16384 the first one kept in the
    // map; 1 and 1 << 30 stand for the far ends.
    for (const int id : {1, 16383, 16384, 1 << 30})
    {
        Listener& l = Make(std::to_string(id));
        ASSERT_TRUE(m_Dispatcher.AddEventListener(id, Of(l)));
        EXPECT_EQ(m_Dispatcher.IsInArrayStorage(id), id < 16384) << id;
        EXPECT_TRUE(m_Dispatcher.Dispatch(id));
        EXPECT_EQ(TakeCalls(), std::vector<std::string>{l.name});
        EXPECT_TRUE(m_Dispatcher.RemoveEventListener(id, Of(l)));
        EXPECT_FALSE(m_Dispatcher.RemoveEventListener(id, Of(l))); // no list any more: silent
        EXPECT_FALSE(m_Dispatcher.Dispatch(id));
        // Removing the last listener also gives up the list, so the id looks as if it had never
        // been used.
        EXPECT_EQ(m_Dispatcher.FindListeners(id), nullptr);
    }
    // Dispatching to an id without listeners returns false but is not an error, so nothing may be
    // logged.
    EXPECT_TRUE(Log().Entries().empty());
}

TEST_F(EventDispatcherTest, DuplicateRegistrationIsRefusedAndCalledOnce)
{
    Listener& a = Make("a");
    EXPECT_TRUE(m_Dispatcher.AddEventListener(k_Id, Of(a)));
    EXPECT_FALSE(m_Dispatcher.AddEventListener(k_Id, Of(a)));
    EXPECT_FALSE(m_Dispatcher.AddEventListener(k_Id, Action::Bind<&Listener::Call>(&a))); // the same listener
    EXPECT_EQ(Log().Texts(LogType::Warning),
              std::vector<std::string>(
                  2, "[EventDispatcherAOT](AddEventListenerInternal) callback repeated listening"));
    // The object is the same but the function differs, which makes it a separate registration. It
    // leaves no name in the record, so the count of 2 below proves it is there.
    EXPECT_TRUE(m_Dispatcher.AddEventListener(k_Id, Action(&a, &Listener::Other))); // other function
    EXPECT_TRUE(m_Dispatcher.Dispatch(k_Id));
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{"a"});
    EXPECT_EQ(m_Dispatcher.FindListeners(k_Id)->Count(), 2);
}

TEST_F(EventDispatcherTest, DelegateEquality)
{
    Listener a = {&m_Calls, "a", {}};
    Listener b = {&m_Calls, "b", {}};
    const auto noop = [] {};
    int target = 0;
    struct Case
    {
        // The common type can hold a delegate of either shape, which lets a case compare an Action
        // with an ActionParam.
        AnyDelegate x;
        AnyDelegate y;
        bool equal;
    };
    // Free functions compare by function, bound members by object and function, and keyed
    // callables by their key alone: two different lambdas under key 1 are equal, while one lambda
    // under keys 1 and 2 is not. The shape counts as well, so equal keys on an Action and an
    // ActionParam still differ. Two empty delegates are equal.
    const Case cases[] = {
        {Action(&FreeListener), Action(&FreeListener), true},
        {Action(&FreeListener), Action(&OtherFreeListener), false},
        {Action(&a, &Listener::Call), Action(&a, &Listener::Call), true},
        {Action(&a, &Listener::Call), Action(&b, &Listener::Call), false},
        {Action(&a, &Listener::Call), Action(&a, &Listener::Other), false},
        {Action::Bind<&Listener::Call>(&a), Action(&a, &Listener::Call), true}, // compile-time binding
        {Action::Bind<&Listener::Call>(&a), Action::Bind<&Listener::Call>(&b), false},
        {Action(DelegateKey{&target, 1}, noop), Action(DelegateKey{&target, 1}, [] {}), true},
        {Action(DelegateKey{&target, 1}, noop), Action(DelegateKey{&target, 2}, noop), false},
        {Action(DelegateKey{&target, 1}, noop),
         ActionParam(DelegateKey{&target, 1}, [](const EventParam&) {}), false},
        {ActionParam(&FreeParamListener), ActionParam(+[](const EventParam&) {}), false},
        {Action(), Action(nullptr), true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        // The cases have no names, so the number printed on a failure is the row in the table,
        // counted from zero.
        EXPECT_EQ(cases[i].x == cases[i].y, cases[i].equal) << "case " << i;
    }
    EXPECT_EQ(Action(&FreeListener).Shape(), CallbackShape::Action);
    EXPECT_FALSE(static_cast<bool>(Action()));
}

TEST_F(EventDispatcherTest, FamiliesCallMatchingShapesAndLogOthers)
{
    std::vector<std::string> seen;
    // Only its address matters: it is the target part of the keys, and the number tells the
    // callbacks apart. Capturing lambdas cannot be compared themselves.
    int marker = 0;
    const auto key = [&](std::uintptr_t id) { return DelegateKey{&marker, id}; };
    ASSERT_TRUE(m_Dispatcher.AddEventListener(k_Id, Action(key(1), [&] { seen.push_back("none"); })));
    ASSERT_TRUE(m_Dispatcher.AddEventListener(
        k_Id,
        ActionObject3(key(2), [&](const ObjectRef& x, const ObjectRef& y, const ObjectRef& z)
                      { seen.push_back("obj " + *x.AsString() + (y ? "+" : "-") + (z ? "+" : "-")); })));
    ASSERT_TRUE(m_Dispatcher.AddEventListener(
        k_Id, ActionParam(key(3),
                          [&](const EventParam& p) { seen.push_back("p1 " + std::to_string(p.intValue)); })));
    ASSERT_TRUE(m_Dispatcher.AddEventListener(
        k_Id, ActionParam2(key(4),
                           [&](const EventParam& p, const EventParam& q) {
                               seen.push_back("p2 " + std::to_string(p.intValue) + " " +
                                              std::to_string(q.floatValue));
                           })));
    ASSERT_TRUE(m_Dispatcher.AddEventListenerInternal(
        k_Id,
        ActionParam3(key(5), [&](const EventParam&, const EventParam&, const EventParam& r)
                     { seen.push_back(std::string("p3 ") + (r.AsString() ? *r.AsString() : "null")); })));

    // Dispatch with objects reaches the plain Action and the object shape. The two arguments not
    // given arrive as null references, which gives "x--". The three EventParam shapes are logged
    // once each and skipped, and the call still returns true.
    EXPECT_TRUE(m_Dispatcher.Dispatch(k_Id, MakeString("x")));
    EXPECT_EQ(seen, (std::vector<std::string>{"none", "obj x--"}));
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "[EventDispatcherAOT](Dispatch) Invalid callback type! eventId:[5], callback "
                            "type:[Action<EventParam>]",
                            "[EventDispatcherAOT](Dispatch) Invalid callback type! eventId:[5], callback "
                            "type:[Action<EventParam,EventParam>]",
                            "[EventDispatcherAOT](Dispatch) Invalid callback type! eventId:[5], callback "
                            "type:[Action<EventParam,EventParam,EventParam>]",
                        }));
    seen.clear();
    Log().Clear();
    // DispatchValue reaches the EventParam shapes only; even the parameterless Action is logged as
    // the wrong type. Each shape takes the leading values it has room for, and the third, not
    // given, is a default parameter without a string.
    EXPECT_TRUE(m_Dispatcher.DispatchValue(k_Id, 7, 2.5F));
    EXPECT_EQ(seen, (std::vector<std::string>{"p1 7", "p2 7 2.500000", "p3 null"}));
    EXPECT_EQ(Errors(),
              (std::vector<std::string>{
                  "[EventDispatcherAOT](Dispatch) Invalid callback type! eventId:[5], callback type:[Action]",
                  "[EventDispatcherAOT](Dispatch) Invalid callback type! eventId:[5], callback "
                  "type:[Action<Object,Object,Object>]",
              }));
    seen.clear();
    EXPECT_TRUE(m_Dispatcher.Dispatch(k_Id, MakeString("y"), MakeString("z"), MakeString("w")));
    EXPECT_EQ(seen, (std::vector<std::string>{"none", "obj y++"}));
}

TEST_F(EventDispatcherTest, ThrowingListenerIsLoggedAndTheWalkGoesOn)
{
    Listener& a = Make("a");
    Listener& b = Make("b");
    Listener& c = Make("c");
    // A standard exception contributes its text to the log, while a thrown int has none and is
    // logged as unknown.
    a.script = [] { throw std::runtime_error("boom"); };
    b.script = [] { throw 42; };
    for (Listener* l : {&a, &b, &c})
    {
        m_Dispatcher.AddEventListener(k_Id, Of(*l));
    }
    // The result says that listeners were found, not that they all succeeded: two of the three
    // throw here.
    EXPECT_TRUE(m_Dispatcher.Dispatch(k_Id));
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Errors(),
              (std::vector<std::string>{
                  "[EventDispatcherAOT](Dispatch) Error dispatching event 5: boom\nStackTrace: ",
                  "[EventDispatcherAOT](Dispatch) Error dispatching event 5: unknown exception\nStackTrace: ",
              }));
}

TEST_F(EventDispatcherTest, InvalidNodeIsLoggedNotCalled)
{
    Listener& a = Make("a");
    Listener& b = Make("b");
    m_Dispatcher.AddEventListener(k_Id, Of(a));
    m_Dispatcher.AddEventListener(k_Id, Of(b));
    // FindListeners gives read-only access, so the cast is needed to mark the first node invalid
    // while it stays in the list.
    const_cast<EventDispatcherAOT::ListenerList*>(m_Dispatcher.FindListeners(k_Id))->Head()->IsValid = false;
    // The walk logs the invalid node and moves on to b.
    EXPECT_TRUE(m_Dispatcher.Dispatch(k_Id));
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{"b"});
    EXPECT_EQ(Errors(),
              std::vector<std::string>{
                  "[EventDispatcherAOT](Dispatch) Invalid Head! eventId:[5], callback type:[Action]"});
}

// Listeners a, b, c under one id; each script runs inside a listener during the first dispatch.
TEST_F(EventDispatcherTest, ReentrancyScripts)
{
    struct Case
    {
        const char* name;
        // Receives the fixture as well, so that a case can make a further listener x before the
        // dispatch starts.
        std::function<void(EventDispatcherTest&, Listener&, Listener&, Listener&)> arrange;
        // Includes calls made by nested dispatches, in the order in which they really ran.
        std::vector<std::string> first;
        std::vector<std::string> second; // calls of a later dispatch
    };
    auto& d = m_Dispatcher;
    // The expected orders fix the rules of the walk: a listener removed before its turn is
    // skipped, one appended during the walk is still reached, and removing the whole list ends the
    // walk at once.
    const Case cases[] = {
        {"self-remove",
         [&](auto&, Listener& a, auto&, auto&) { a.script = [&] { d.RemoveEventListener(k_Id, Of(a)); }; },
         {"a", "b", "c"},
         {"b", "c"}},
        {"remove later then self",
         [&](auto&, Listener& a, auto&, Listener& c)
         {
             a.script = [&]
             {
                 // c is gone before the walk gets to it, and a must not cut off b by removing
                 // itself while the walk stands on it.
                 d.RemoveEventListener(k_Id, Of(c));
                 d.RemoveEventListener(k_Id, Of(a));
             };
         },
         {"a", "b"},
         {"b"}},
        {"self then later",
         [&](auto&, Listener& a, Listener& b, auto&)
         {
             a.script = [&]
             {
                 // The walk now stands on a removed node whose successor is removed as well. It
                 // has to get past both to reach c.
                 d.RemoveEventListener(k_Id, Of(a));
                 d.RemoveEventListener(k_Id, Of(b));
             };
         },
         {"a", "c"},
         {"c"}},
        {"remove an earlier one",
         [&](auto&, Listener& a, Listener& b, auto&)
         { b.script = [&] { d.RemoveEventListener(k_Id, Of(a)); }; },
         {"a", "b", "c"},
         {"b", "c"}},
        {"append during dispatch",
         [&](EventDispatcherTest& t, Listener& a, auto&, auto&)
         {
             Listener& x = t.Make("x");
             // x lands behind c while the walk is still at a, so the first dispatch already calls
             // it.
             a.script = [&] { d.AddEventListener(k_Id, Of(x)); };
         },
         {"a", "b", "c", "x"},
         {"a", "b", "c", "x"}},
        {"tail removes itself then appends",
         [&](EventDispatcherTest& t, auto&, auto&, Listener& c)
         {
             Listener& x = t.Make("x");
             c.script = [&]
             {
                 // When c leaves it has no successor yet, and x is appended only afterwards. The
                 // walk must still find x, although it cannot have been reachable from c at the
                 // moment of removal.
                 d.RemoveEventListener(k_Id, Of(c));
                 d.AddEventListener(k_Id, Of(x));
             };
         },
         {"a", "b", "c", "x"},
         {"a", "b", "x"}},
        {"remove and re-add a later one",
         [&](auto&, Listener& a, Listener& b, auto&)
         {
             a.script = [&]
             {
                 a.script = nullptr;
                 // Re-adding puts b at the tail, so it is called after c, and only once.
                 d.RemoveEventListener(k_Id, Of(b));
                 d.AddEventListener(k_Id, Of(b));
             };
         },
         {"a", "c", "b"},
         {"a", "c", "b"}},
        {"remove all",
         [&](auto&, auto&, Listener& b, auto&) { b.script = [&] { d.RemoveAllEventListener(k_Id); }; },
         {"a", "b"},
         {}},
        {"destroy",
         [&](auto&, auto&, Listener& b, auto&) { b.script = [&] { d.Destroy(); }; },
         {"a", "b"},
         {}},
        {"remove all then add",
         [&](EventDispatcherTest& t, auto&, Listener& b, auto&)
         {
             Listener& x = t.Make("x");
             b.script = [&]
             {
                 // Unlike an append to a list that is still in use, this registration comes after
                 // the whole list was removed. The running walk ends after b, and x is first
                 // called by the next dispatch.
                 d.RemoveAllEventListener(k_Id);
                 d.AddEventListener(k_Id, Of(x)); // a fresh registration, not part of this walk
             };
         },
         {"a", "b"},
         {"x"}},
        {"nested dispatch",
         [&](auto&, Listener& a, auto&, auto&)
         {
             a.script = [&]
             {
                 // Without this the inner dispatch would run the script again and recurse without
                 // end. The outer a starts a complete inner walk of a, b, c, then the outer walk
                 // goes on with b and c.
                 a.script = nullptr;
                 d.Dispatch(k_Id);
             };
         },
         {"a", "a", "b", "c", "b", "c"},
         {"a", "b", "c"}},
    };
    for (const Case& c : cases)
    {
        // Registrations go before the listeners they point to, and nothing of the previous case is
        // left under the id.
        m_Dispatcher.Destroy();
        m_Listeners.clear();
        Listener& a = Make("a");
        Listener& b = Make("b");
        Listener& cl = Make("c");
        for (Listener* l : {&a, &b, &cl})
        {
            ASSERT_TRUE(m_Dispatcher.AddEventListener(k_Id, Of(*l)));
        }
        // Runs after a, b and c are registered, so x can only join through a script, behind them.
        c.arrange(*this, a, b, cl);
        m_Dispatcher.Dispatch(k_Id);
        EXPECT_EQ(TakeCalls(), c.first) << c.name;
        // With the scripts gone, the next dispatch shows only which registrations the first one
        // left and in what order. The loop covers x too.
        for (Listener& l : m_Listeners)
        {
            l.script = nullptr;
        }
        m_Dispatcher.Dispatch(k_Id);
        EXPECT_EQ(TakeCalls(), c.second) << c.name;
    }
    // Changing the list during a walk counts as normal use: no errors, and no duplicate warning
    // for the re-added listener.
    EXPECT_TRUE(Log().Entries().empty());
}

// A throwing listener ends neither the walk nor the binding rules: the walk resumes at the node
// after the thrower, as it would after a normal return.
TEST_F(EventDispatcherTest, ThrowingListenersResumeTheWalkAtTheNextNode)
{
    struct Case
    {
        const char* name;
        std::function<void(EventDispatcherTest&, Listener&, Listener&, Listener&)> arrange;
        std::vector<std::string> first;
        // Number of logged exceptions. A nested walk logs its own, so one listener can count
        // twice.
        std::size_t errors;
        std::vector<std::string> second; // calls of a later dispatch
    };
    auto& d = m_Dispatcher;
    // Captures nothing, so it can serve as a complete script and can also be called as the last
    // step of a longer one.
    const auto boom = [] { throw std::runtime_error("boom"); };
    const Case cases[] = {
        {"all throw",
         [&](auto&, Listener& a, Listener& b, Listener& c) { a.script = b.script = c.script = boom; },
         {"a", "b", "c"},
         3,
         {"a", "b", "c"}},
        {"remove the next one then throw",
         [&](auto&, Listener& a, Listener& b, auto&)
         {
             a.script = [&]
             {
                 // The next node has to be looked up after the throw. A successor remembered
                 // before the call would still be b, which was removed meanwhile.
                 d.RemoveEventListener(k_Id, Of(b));
                 boom();
             };
         },
         {"a", "c"},
         1,
         {"a", "c"}},
        {"remove itself then throw",
         [&](auto&, auto&, Listener& b, auto&)
         {
             b.script = [&]
             {
                 // The removed thrower is still the point from which the walk finds c.
                 d.RemoveEventListener(k_Id, Of(b));
                 boom();
             };
         },
         {"a", "b", "c"},
         1,
         {"a", "c"}},
        {"remove all then throw",
         [&](auto&, Listener& a, auto&, auto&)
         {
             a.script = [&]
             {
                 // The exception is logged even though the list is gone, and the walk does not
                 // continue: one call, one error, and nothing for the next dispatch.
                 d.RemoveAllEventListener(k_Id);
                 boom();
             };
         },
         {"a"},
         1,
         {}},
        {"tail appends then throws",
         [&](EventDispatcherTest& t, auto&, auto&, Listener& c)
         {
             Listener& x = t.Make("x");
             c.script = [&]
             {
                 // The end of the list is decided only after c has thrown, so the new tail is
                 // reached.
                 d.AddEventListener(k_Id, Of(x));
                 boom();
             };
         },
         {"a", "b", "c", "x"},
         1,
         {"a", "b", "c", "x"}},
        {"tail removes itself, appends, throws",
         [&](EventDispatcherTest& t, auto&, auto&, Listener& c)
         {
             Listener& x = t.Make("x");
             c.script = [&]
             {
                 // Same order as in the case without a throw: c leaves first and x comes after it,
                 // yet x is still called in this walk.
                 d.RemoveEventListener(k_Id, Of(c));
                 d.AddEventListener(k_Id, Of(x));
                 boom();
             };
         },
         {"a", "b", "c", "x"},
         1,
         {"a", "b", "x"}},
        {"nested walk throws",
         [&](auto&, Listener& a, Listener& b, auto&)
         {
             a.script = [&]
             {
                 a.script = nullptr;
                 // The inner walk catches the exception of b itself and goes on to c, so a returns
                 // normally to the outer walk. There b throws again, which makes two errors.
                 d.Dispatch(k_Id);
             };
             b.script = boom;
         },
         {"a", "a", "b", "c", "b", "c"},
         2,
         {"a", "b", "c"}},
    };
    for (const Case& c : cases)
    {
        m_Dispatcher.Destroy();
        m_Listeners.clear();
        // Errors are expected here, so the log is emptied for each case and not checked once at
        // the end.
        Log().Clear();
        Listener& a = Make("a");
        Listener& b = Make("b");
        Listener& cl = Make("c");
        for (Listener* l : {&a, &b, &cl})
        {
            ASSERT_TRUE(m_Dispatcher.AddEventListener(k_Id, Of(*l)));
        }
        c.arrange(*this, a, b, cl);
        m_Dispatcher.Dispatch(k_Id);
        EXPECT_EQ(TakeCalls(), c.first) << c.name;
        // All scripts throw the same text under the same id, so the expected log is one message
        // repeated c.errors times.
        EXPECT_EQ(
            Errors(),
            std::vector<std::string>(
                c.errors, "[EventDispatcherAOT](Dispatch) Error dispatching event 5: boom\nStackTrace: "))
            << c.name;
        // Takes the throwing scripts away too, so the second dispatch shows the registrations
        // alone.
        for (Listener& l : m_Listeners)
        {
            l.script = nullptr;
        }
        m_Dispatcher.Dispatch(k_Id);
        EXPECT_EQ(TakeCalls(), c.second) << c.name;
    }
}

// Each shape receives the values it takes, whichever way it is bound or called.
TEST_F(EventDispatcherTest, DelegatesReceiveTheValuesOfTheirShape)
{
    // Writes down the number of arguments and their values, so a swapped, missing or repeated
    // argument changes the text.
    struct Sink
    {
        std::vector<std::string> seen;
        void One(const EventParam& p) { seen.push_back("1:" + std::to_string(p.intValue)); }
        void Two(const EventParam& p, const EventParam& q)
        {
            seen.push_back("2:" + std::to_string(p.intValue) + "," + std::to_string(q.intValue));
        }
        void Three(const EventParam& p, const EventParam& q, const EventParam& r)
        {
            seen.push_back("3:" + std::to_string(p.intValue) + "," + std::to_string(q.intValue) + "," +
                           std::to_string(r.intValue));
        }
        void Objects(const ObjectRef& x, const ObjectRef& y, const ObjectRef& z)
        {
            // An empty reference is written as "-", since it has no string to read.
            const auto text = [](const ObjectRef& o) { return o ? *o.AsString() : std::string("-"); };
            seen.push_back("o:" + text(x) + text(y) + text(z));
        }
        void None() { seen.push_back("none"); }
    } sink;
    const ObjectRef x = MakeString("x");
    const ObjectRef y = MakeString("y");

    // Calls the delegates directly, without a dispatcher, through both ways of binding a member.
    // The plain ints turn into EventParam values on the way in.
    ActionParam(&sink, &Sink::One)(1);
    ActionParam::Bind<&Sink::One> (&sink)(2);
    ActionParam2(&sink, &Sink::Two)(3, 4);
    ActionParam3::Bind<&Sink::Three> (&sink)(5, 6, 7);
    ActionObject3(&sink, &Sink::Objects)(x, y, ObjectRef());
    Action::Bind<&Sink::None> (&sink)();
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"1:1", "1:2", "2:3,4", "3:5,6,7", "o:xy-", "none"}));
    sink.seen.clear();

    // The order of registration is the order of the expected entries: One, Two, Three, Objects,
    // None.
    ASSERT_TRUE(m_Dispatcher.AddEventListener(k_Id, ActionParam(&sink, &Sink::One)));
    ASSERT_TRUE(m_Dispatcher.AddEventListener(k_Id, ActionParam2::Bind<&Sink::Two>(&sink)));
    ASSERT_TRUE(m_Dispatcher.AddEventListenerInternal(k_Id, ActionParam3(&sink, &Sink::Three)));
    ASSERT_TRUE(m_Dispatcher.AddEventListener(k_Id, ActionObject3::Bind<&Sink::Objects>(&sink)));
    ASSERT_TRUE(m_Dispatcher.AddEventListener(k_Id, Action(&sink, &Sink::None)));
    Log().Clear();
    // Values that were not given arrive as zero: a single 8 reaches Two as 8,0 and Three as 8,0,0.
    EXPECT_TRUE(m_Dispatcher.DispatchValue(k_Id, 8));
    EXPECT_TRUE(m_Dispatcher.DispatchValue(k_Id, 8, 9));
    EXPECT_TRUE(m_Dispatcher.Dispatch(k_Id, x));
    EXPECT_TRUE(m_Dispatcher.Dispatch(k_Id, x, y, x));
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"1:8", "2:8,0", "3:8,0,0", "1:8", "2:8,9", "3:8,9,0",
                                                   "o:x--", "none", "o:xyx", "none"}));
    // Each value dispatch skips Objects and None, 2 + 2 entries; each object dispatch skips the
    // three parameter shapes, 3 + 3.
    EXPECT_EQ(Errors().size(), 10U); // each dispatch logs the listeners of the other family
}

// A listener removed during a walk stays alive until the walk ends, then it is freed.
TEST_F(EventDispatcherTest, RemovedListenersAreFreedWhenTheWalkEnds)
{
    // The first listener keeps a copy of this pointer, so the use count tells whether its callable
    // still exists.
    auto token = std::make_shared<int>(0);
    int marker = 0;
    long seenDuringWalk = 0;
    // A lambda cannot name the delegate that holds it. The key can stand in for it: an empty
    // lambda under the same key compares equal and removes the registration.
    const DelegateKey selfKey{&marker, 1};
    ASSERT_TRUE(m_Dispatcher.AddEventListener(
        k_Id, Action(selfKey, [this, selfKey, token]
                     { m_Dispatcher.RemoveEventListener(k_Id, Action(selfKey, [] {})); })));
    // Runs after the first listener has removed itself, but still within the walk. It captures by
    // reference and so does not change the count it measures.
    ASSERT_TRUE(m_Dispatcher.AddEventListener(
        k_Id, Action(DelegateKey{&marker, 2}, [&] { seenDuringWalk = token.use_count(); })));
    EXPECT_EQ(token.use_count(), 2); // the test's and the first listener's
    EXPECT_TRUE(m_Dispatcher.Dispatch(k_Id));
    EXPECT_EQ(seenDuringWalk, 2); // removed, still alive while the walk runs
    // Only the test's own copy is left: the removed callable was destroyed by the time Dispatch
    // returned.
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(m_Dispatcher.FindListeners(k_Id)->Count(), 1);
}

TEST_F(EventDispatcherTest, ReleasedListsAreReusedFromThePool)
{
    Listener& a = Make("a");
    Listener& b = Make("b");
    m_Dispatcher.AddEventListener(1, Of(a));
    // With the default size, id 1 lives in the array and 20000 in the map, so the pool gets lists
    // from both kinds of storage.
    m_Dispatcher.AddEventListener(20000, Of(b));
    // Kept only to compare addresses later, which shows whether the same list object comes back.
    const auto* first = m_Dispatcher.FindListeners(1);
    const auto* second = m_Dispatcher.FindListeners(20000);
    EXPECT_EQ(m_Dispatcher.PooledListCount(), 0U);
    // Removing the only listener releases the list to the pool. It goes in before the list of
    // 20000, which matters for the order of reuse below.
    m_Dispatcher.RemoveEventListener(1, Of(a));
    EXPECT_TRUE(m_Dispatcher.RemoveAllEventListener(20000));
    EXPECT_FALSE(m_Dispatcher.RemoveAllEventListener(20000));
    EXPECT_EQ(m_Dispatcher.PooledListCount(), 2U);
    // Id 7 belongs to the array but receives the list that served a map id, so lists are not tied
    // to one storage.
    m_Dispatcher.AddEventListener(7, Of(a)); // last in, first out
    EXPECT_EQ(m_Dispatcher.FindListeners(7), second);
    m_Dispatcher.AddEventListener(30000, Of(b));
    EXPECT_EQ(m_Dispatcher.FindListeners(30000), first);
    EXPECT_EQ(m_Dispatcher.PooledListCount(), 0U);
    // The reused list holds just the new listener, nothing of its former content.
    EXPECT_EQ(m_Dispatcher.FindListeners(7)->Count(), 1);
}

TEST_F(EventDispatcherTest, ArrayStorageGrowsOnlyAndTakesOverMapIds)
{
    Listener& a = Make("a");
    Listener& b = Make("b");
    ASSERT_TRUE(m_Dispatcher.AddEventListener(17000, Of(a))); // a map id for now
    ASSERT_TRUE(m_Dispatcher.AddEventListener(25000, Of(b)));
    // Growing from 16384 to 20000 takes 17000 over into the array with its listener, while 25000
    // is still outside and stays in the map.
    m_Dispatcher.SetArrayStorageSize(20000);
    EXPECT_EQ(m_Dispatcher.ArrayStorageSize(), 20000);
    EXPECT_TRUE(m_Dispatcher.IsInArrayStorage(17000));
    EXPECT_FALSE(m_Dispatcher.IsInArrayStorage(25000));
    ASSERT_TRUE(m_Dispatcher.AddEventListener(19000, Of(b)));
    EXPECT_TRUE(m_Dispatcher.IsInArrayStorage(19000));
    for (const int id : {17000, 19000, 25000})
    {
        EXPECT_TRUE(m_Dispatcher.Dispatch(id)) << id;
    }
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"a", "b", "b"}));
    // The registration can also be removed after its move, not only dispatched.
    EXPECT_TRUE(m_Dispatcher.RemoveEventListener(17000, Of(a)));
    // A smaller size is valid input, so it is ignored without a log entry and the array keeps its
    // 20000 places.
    m_Dispatcher.SetArrayStorageSize(100);
    EXPECT_EQ(m_Dispatcher.ArrayStorageSize(), 20000);
    EXPECT_TRUE(m_Dispatcher.IsInArrayStorage(19000));
    EXPECT_TRUE(Log().Entries().empty());
}

TEST_F(EventDispatcherTest, DestroyEmptiesEverythingAndStaysUsable)
{
    Listener& a = Make("a");
    m_Dispatcher.SetArrayStorageSize(20000);
    m_Dispatcher.AddEventListener(3, Of(a));
    m_Dispatcher.AddEventListener(4, Of(a));
    m_Dispatcher.AddEventListener(40000, Of(a));
    // Puts a list into the pool, so that Destroy has a pooled list to drop besides the registered
    // ones.
    m_Dispatcher.RemoveAllEventListener(4);
    m_Dispatcher.Destroy();
    EXPECT_EQ(m_Dispatcher.PooledListCount(), 0U);
    // Destroy drops the lists but keeps the enlarged array size, so ids up to 19999 stay array
    // ids.
    EXPECT_EQ(m_Dispatcher.ArrayStorageSize(), 20000);
    EXPECT_FALSE(m_Dispatcher.Dispatch(3));
    EXPECT_FALSE(m_Dispatcher.Dispatch(40000));
    EXPECT_TRUE(m_Dispatcher.AddEventListener(3, Of(a)));
    EXPECT_TRUE(m_Dispatcher.Dispatch(3));
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{"a"});
}

TEST_F(EventDispatcherTest, SharedInstanceAndFollowSlot)
{
    EXPECT_EQ(&EventDispatcherAOT::Instance(), &EventDispatcherAOT::Instance());
    // Holds only while nothing else in the process has enlarged the shared instance, because the
    // array does not shrink again.
    EXPECT_EQ(EventDispatcherAOT::Instance().ArrayStorageSize(), 16384);
    g_FreeCalls = 0;
    auto& shared = EventDispatcherAOT::Instance();
    int followed = 0;
    shared.FollowCallParam3 = [&](int, const ObjectRef&, const ObjectRef&, const ObjectRef&) { ++followed; };
    ASSERT_TRUE(shared.AddEventListener(9, Action(&FreeListener)));
    EXPECT_TRUE(shared.Dispatch(9, MakeString("a"), MakeString("b"), MakeString("c")));
    EXPECT_EQ(g_FreeCalls, 1);
    EXPECT_EQ(followed, 0); // kept for users, never called by the dispatcher
    // The shared instance outlives this test and the slot refers to the local `followed`, so it
    // has to be emptied before the test returns. Destroy then drops the registration under 9.
    shared.FollowCallParam3 = nullptr;
    shared.Destroy();
}

enum class Color
{
    // Not zero, so a converted value can be told from an unset field.
    Red = 3,
};

TEST(EventParamTest, ConversionsReadTheirOwnFieldOnly)
{
    // A conversion out reads one field and does not convert between them: 42 stored as int reads
    // as 0 when asked for as float or 64-bit integer.
    const EventParam fromInt = 42;
    EXPECT_EQ(static_cast<std::int32_t>(fromInt), 42);
    EXPECT_EQ(static_cast<float>(fromInt), 0.0F);
    EXPECT_EQ(static_cast<const std::string*>(fromInt), nullptr);
    EXPECT_EQ(static_cast<std::int64_t>(fromInt), 0);

    const EventParam fromString = std::string("hello");
    ASSERT_NE(fromString.AsString(), nullptr);
    EXPECT_EQ(*static_cast<const std::string*>(fromString), "hello");
    EXPECT_EQ(static_cast<std::int32_t>(fromString), 0);
    // The cast selects the C string constructor. A null pointer gives a parameter without a
    // string, not an empty one.
    EXPECT_EQ(EventParam(static_cast<const char*>(nullptr)).AsString(), nullptr);

    // Each value is nonzero so that the count below can see it, and 1 << 40 does not fit into 32
    // bits, so passing through the int field would lose it.
    const EventParam values[] = {EventParam(true),
                                 EventParam(1.5F),
                                 EventParam(std::int64_t{1} << 40),
                                 EventParam(glm::vec2(1, 2)),
                                 EventParam(glm::vec3(1, 2, 3)),
                                 EventParam(2.25),
                                 EventParam(Color::Red),
                                 EventParam(MakeObject<Keldra::Core::BoxedObject<int>>(9))};
    EXPECT_TRUE(static_cast<bool>(values[0]));
    EXPECT_EQ(static_cast<float>(values[1]), 1.5F);
    EXPECT_EQ(static_cast<std::int64_t>(values[2]), std::int64_t{1} << 40);
    EXPECT_EQ(static_cast<glm::vec2>(values[3]), glm::vec2(1, 2));
    EXPECT_EQ(static_cast<glm::vec3>(values[4]), glm::vec3(1, 2, 3));
    EXPECT_EQ(static_cast<double>(values[5]), 2.25);
    EXPECT_EQ(static_cast<Color>(values[6]), Color::Red);
    EXPECT_EQ(values[6].intValue, 3);
    EXPECT_EQ(values[7].objectValue.As<Keldra::Core::BoxedObject<int>>()->Value(), 9);
    // The object is there but holds a boxed int, so asking for a string gives null.
    EXPECT_EQ(values[7].AsString(), nullptr);
    // Every other field stays zero.
    for (const EventParam& p : values)
    {
        // Adds one for each field that is set. A constructor that also filled a second field would
        // give 2.
        const int set = (p.intValue != 0) + (p.floatValue != 0) + p.boolValue + (p.longValue != 0) +
                        (p.vector2Value != glm::vec2(0)) + (p.vector3Value != glm::vec3(0)) +
                        (p.doubleValue != 0) + static_cast<bool>(p.objectValue);
        EXPECT_EQ(set, 1);
    }
    EXPECT_EQ(EventParamExtensionsAOT::ToEventParam(7).intValue, 7);
    EXPECT_EQ(EventParamExtensionsAOT::ToEventParam(Color::Red).intValue, 3);
    EXPECT_EQ(*EventParamExtensionsAOT::ToEventParam("s").AsString(), "s");
    // An unsigned value goes to the 64-bit field, where the upper half of its range fits too.
    EXPECT_EQ(EventParamExtensionsAOT::ToEventParam(7U).longValue, 7);
}

TEST(ObjectRefTest, SharesAndFreesItsObject)
{
    struct Probe : Keldra::Core::Object
    {
        // Counts living objects through a reference to the test's variable, so the count can still
        // be read after the object is gone.
        explicit Probe(int& alive) : alive(alive) { ++alive; }
        ~Probe() override { --alive; }
        int& alive;
    };
    int alive = 0;
    {
        ObjectRef a = MakeObject<Probe>(alive);
        ObjectRef b = a;
        // The move hands the share of b to c and leaves b empty, so two owners remain, a and c.
        ObjectRef c = std::move(b);
        EXPECT_EQ(alive, 1);
        EXPECT_TRUE(a == c);
        EXPECT_FALSE(static_cast<bool>(b));
        // c is now the only owner, which keeps the object alive until the end of the block.
        a.Reset();
        EXPECT_EQ(alive, 1);
        EXPECT_NE(c.As<Probe>(), nullptr);
        // The object is not a string, so asking for one yields null, as with the boxed int.
        EXPECT_EQ(c.AsString(), nullptr);
    }
    // The last reference went with the block, and the destructor ran exactly once: a second run
    // would give -1.
    EXPECT_EQ(alive, 0);
}

} // namespace
