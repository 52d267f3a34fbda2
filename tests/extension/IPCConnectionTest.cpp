/*
 * Tests IPCConnection from both ends of an XPC link. An extension-side instance listens on the
 * Mach service named in a bundle's Info.plist, and application-side instances register with it and
 * receive flows as JSON text. The fixture sets an environment variable to a temporary directory
 * and starts the listener before each test. On teardown it closes the listener, every application
 * link and the extension's own link, then waits until the extension holds none. Tests cover
 * dropped flows, replacement of links, repeated and failed registration, misbehaving peers,
 * rate-limited log lines, a missing service name and the shared instance.
 */
#include "IPCConnection.h"

#include <gtest/gtest.h>

#include "ExtensionTestSupport.h"

namespace {

using namespace testsupport;
using flowspur::IPCConnection;

// Builds a minimal message whose seq_num and global_seq_num both equal seq, so tests can tell
// flows apart by their encoded seq_num.
flowspur::NFESMessage sampleMessage(std::int64_t seq) {
    flowspur::NFESMessage m;
    m.time = "t";
    m.seq_num = seq;
    m.global_seq_num = seq;
    m.event.networkflow.direction = "outbound";
    m.event.networkflow.uuid = "U";
    return m;
}

// The trailing comma keeps seq 1 from matching the text of seq 12: seqText(1) is "seq_num":1,
// which is not found inside "seq_num":12,.
std::string seqText(std::int64_t seq) { return "\"seq_num\":" + std::to_string(seq) + ","; }

class IPCConnectionTest : public ::testing::Test {
protected:
    // The variable is set before startListener, so it is in place when the listener starts; the
    // final 1 overwrites any value already set.
    void SetUp() override {
        ::setenv("QUILLMARK_XPC_DIR", dir.path().c_str(), 1);
        ext->startListener(bundle);
    }
    // The listener is invalidated before the links are closed, and the final wait makes each test
    // end with the extension holding no connection.
    void TearDown() override {
        ext->listener()->invalidate();
        for (auto& app : apps) {
            if (auto c = app->currentConnection()) c->invalidate();
        }
        if (auto c = ext->currentConnection()) c->invalidate();
        eventually([&] { return !ext->currentConnection(); });
    }

    // An application-side link, registered or not.
    std::shared_ptr<IPCConnection> registeredApp(const std::shared_ptr<Receiver>& receiver) {
        // Each app is kept in apps so TearDown closes its link; registration must be answered
        // exactly once, with true.
        auto app = std::make_shared<IPCConnection>();
        apps.push_back(app);
        Outcome outcome;
        app->registerWithExtension(bundle, receiver, outcome.handler());
        EXPECT_EQ(outcome.waitForCount(1), std::vector<bool>{true});
        return app;
    }

    TempDir dir;
    std::string service = "com.quillmark.test.flowspur." + std::to_string(::getpid());
    bundle::Bundle bundle = makeBundle(dir.path() / "Ext.systemextension", serviceEntry(service));
    std::shared_ptr<IPCConnection> ext = std::make_shared<IPCConnection>();
    std::vector<std::shared_ptr<IPCConnection>> apps;
};

// With no application connected, shareFlow delivers nothing and writes one info-level line under
// the extension's bundle identifier. The line appears asynchronously, hence the wait.
TEST_F(IPCConnectionTest, FlowsBeforeAnyApplicationAreDropped) {
    oslog::LogCapture logs;
    ext->shareFlow(sampleMessage(0));
    ASSERT_TRUE(eventually([&] { return !logs.messages("IPCConnection").empty(); }));
    EXPECT_EQ(logs.messages("IPCConnection"),
              (std::vector<std::string>{"Cannot share new flow because the app isn't registered"}));
    EXPECT_EQ(logs.entries().at(0).level, oslog::Level::info);
    EXPECT_EQ(logs.entries().at(0).subsystem, flowspur::kExtensionBundleIdentifier);
}

TEST_F(IPCConnectionTest, RegisteredApplicationReceivesEveryFlowAsCompactJSON) {
    oslog::LogCapture logs;
    auto receiver = std::make_shared<Receiver>();
    registeredApp(receiver);
    // The app's successful registration does not by itself show that the extension has stored the
    // link, so the test waits for it before sending.
    ASSERT_TRUE(eventually([&] { return ext->currentConnection() != nullptr; }));
    for (int i = 0; i < 3; ++i) ext->shareFlow(sampleMessage(i));
    ASSERT_TRUE(receiver->waitForCount(3));
    auto texts = receiver->texts();
    for (int i = 0; i < 3; ++i) {
        // Texts must arrive in send order and match the encoder's output exactly, with no added
        // whitespace.
        EXPECT_EQ(texts[i], es::encodeJSON(sampleMessage(i)));
        EXPECT_NE(texts[i].find(seqText(i)), std::string::npos);
    }
    auto lines = logs.messages("IPCConnection");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "App registered"), lines.end());
}

TEST_F(IPCConnectionTest, ApplicationThatNeverRegistersStillReceivesFlows) {
    auto receiver = std::make_shared<Receiver>();
    // A bare connection that only exports AppCommunication and never calls register_; the
    // extension still takes it as its link and sends flows to it.
    auto c = xpc::Connection::withMachServiceName(service);
    c->setExportedInterface(xpc::Interface::withProtocol<flowspur::AppCommunication>());
    c->setExportedObject<flowspur::AppCommunication>(receiver);
    c->resume();
    ASSERT_TRUE(eventually([&] { return ext->currentConnection() != nullptr; }));
    ext->shareFlow(sampleMessage(7));
    EXPECT_TRUE(receiver->waitForCount(1));
    c->invalidate();
}

TEST_F(IPCConnectionTest, RegisterIsAnsweredTrueEveryTime) {
    auto c = xpc::Connection::withMachServiceName(service);
    c->setRemoteObjectInterface(xpc::Interface::withProtocol<flowspur::ProviderCommunication>());
    c->resume();
    auto provider = c->remoteObjectProxyWithErrorHandler<flowspur::ProviderCommunication>([](const xpc::Error&) {});
    Outcome outcome;
    // Three register_ calls on one connection; each gets its own true answer.
    for (int i = 0; i < 3; ++i) provider->register_(outcome.handler());
    EXPECT_EQ(outcome.waitForCount(3), (std::vector<bool>{true, true, true}));
    c->invalidate();
}

TEST_F(IPCConnectionTest, NewerConnectionReplacesTheCurrentOneAndAnOlderEndClearsTheLink) {
    oslog::LogCapture logs;
    auto first = std::make_shared<Receiver>();
    auto second = std::make_shared<Receiver>();
    auto app1 = registeredApp(first);
    ASSERT_TRUE(eventually([&] { return ext->currentConnection() != nullptr; }));
    auto link1 = ext->currentConnection();
    auto app2 = registeredApp(second);
    // The second app's connection replaces link1, so the next flow reaches only the second
    // receiver.
    ASSERT_TRUE(eventually([&] { return ext->currentConnection() != link1; }));

    ext->shareFlow(sampleMessage(1));
    ASSERT_TRUE(second->waitForCount(1));
    EXPECT_TRUE(first->texts().empty());

    // The first application goes away: its end clears the link although the second
    // connection was current.
    app1->currentConnection()->invalidate();
    ASSERT_TRUE(eventually([&] { return ext->currentConnection() == nullptr; }));
    // The line comes after the link is cleared.
    EXPECT_TRUE(eventually([&] {
        auto lines = logs.messages("IPCConnection");
        return std::find(lines.begin(), lines.end(), "App disconnected.") != lines.end();
    }));
    logs.clear();
    // With the link cleared, a flow is dropped and logged again, and the second receiver keeps
    // only its single earlier flow.
    ext->shareFlow(sampleMessage(2));
    ASSERT_TRUE(eventually([&] { return !logs.messages("IPCConnection").empty(); }));
    EXPECT_EQ(logs.messages("IPCConnection"),
              (std::vector<std::string>{"Cannot share new flow because the app isn't registered"}));
    EXPECT_EQ(second->texts().size(), 1u);
}

TEST_F(IPCConnectionTest, SecondRegistrationAnswersAtOnceWithoutANewConnection) {
    oslog::LogCapture logs;
    auto receiver = std::make_shared<Receiver>();
    auto app = registeredApp(receiver);
    auto link = app->currentConnection();
    Outcome outcome;
    app->registerWithExtension(bundle, receiver, outcome.handler());
    EXPECT_EQ(outcome.waitForCount(1, 0ms), std::vector<bool>{true});  // answered on the calling thread
    EXPECT_EQ(app->currentConnection(), link);
    auto lines = logs.messages("IPCConnection");
    // The repeated call writes the already-registered line exactly once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Already registered with the provider"), 1);
}

TEST_F(IPCConnectionTest, RegistrationWithoutARunningExtensionFailsAndCanBeRetried) {
    oslog::LogCapture logs;
    // With the listener invalidated, registration has nothing to reach, so the handler gets false
    // and no connection is kept.
    ext->listener()->invalidate();
    auto app = std::make_shared<IPCConnection>();
    Outcome outcome;
    app->registerWithExtension(bundle, std::make_shared<Receiver>(), outcome.handler());
    EXPECT_EQ(outcome.waitForCount(1), std::vector<bool>{false});
    EXPECT_FALSE(app->currentConnection());
    auto lines = logs.messages("IPCConnection");
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 checks that the last line starts with the prefix; the error text after
    // it varies.
    EXPECT_EQ(lines.back().rfind("Failed to register with the provider: ", 0), 0u) << lines.back();

    // After the listener resumes, the same instance may register again. It is added to apps only
    // now, so TearDown closes its new link.
    ext->listener()->resume();
    Outcome again;
    app->registerWithExtension(bundle, std::make_shared<Receiver>(), again.handler());
    EXPECT_EQ(again.waitForCount(1), std::vector<bool>{true});
    apps.push_back(app);
}

// Peers that break the protocol and come back at once: each one's end races with the
// next one's acceptance. Neither may stall the listener or the sending of flows.
TEST_F(IPCConnectionTest, PeersThatBreakTheProtocolAndReconnectStallNothing) {
    ProtocolBreakers peers(service, 4);
    // Flows keep being handed over while the peers break in a few hundred times; the
    // call never waits for the link.
    EXPECT_TRUE(eventually(
        [&] {
            // Each poll both hands over a flow and checks progress; if shareFlow waited for the
            // link, the peers' rounds would stall within the 120s limit.
            ext->shareFlow(sampleMessage(0));
            return peers.rounds() > 300;
        },
        120s))
        << "the peers hardly ran: " << peers.rounds();
    peers.stop();

    // The listener still accepts and answers, and flows reach the application. Retried:
    // while the listener still counts the peers' last connections, a new one may be
    // refused, and a late send error from a peer that went away clears the link.
    ASSERT_TRUE(eventually(
        [&] {
            auto receiver = std::make_shared<Receiver>();
            // A null result means this attempt was refused; returning false makes eventually try
            // again.
            auto app = newRegistration(bundle, receiver);
            if (!app) return false;
            apps.push_back(app);
            ext->shareFlow(sampleMessage(1));
            return receiver->waitForCount(1, 1s);
        },
        60s));
}

// Lines that flows or a peer bring about without end are written a few times, then as
// one line with the count of the rest, however often they come.
TEST_F(IPCConnectionTest, RepeatedLinesAreWrittenAFewTimesThenCounted) {
    // Enough repeats that each line goes far past the number written one by one.
    constexpr std::size_t kTimes = 1000;
    std::shared_ptr<flowspur::ProviderCommunication> provider;
    const std::pair<std::string, std::function<void()>> cases[] = {
        {"Cannot share new flow because the app isn't registered",
         [&] {
             for (std::size_t i = 0; i < kTimes; ++i) ext->shareFlow(sampleMessage(std::int64_t(i)));
         }},
        {"App registered",
         [&] {
             auto c = xpc::Connection::withMachServiceName(service);
             c->setRemoteObjectInterface(xpc::Interface::withProtocol<flowspur::ProviderCommunication>());
             c->resume();
             provider = c->remoteObjectProxyWithErrorHandler<flowspur::ProviderCommunication>([](const xpc::Error&) {});
             Outcome outcome;
             for (std::size_t i = 0; i < kTimes; ++i) provider->register_(outcome.handler());
             EXPECT_EQ(outcome.waitForCount(kTimes).size(), kTimes);
             c->invalidate();
         }},
    };
    // Each case gets its own LogCapture, so lines and counts from the previous case are not
    // included.
    for (const auto& [line, repeat] : cases) {
        oslog::LogCapture logs;
        repeat();
        ext->finishSharing();  // what was counted is written
        const KindInLog written = kindInLog(logs.messages("IPCConnection"), line);
        // For 1000 repeats, kAtOnce individual lines are written, followed by one line carrying
        // the count of the rest, and the occurrences add up to 1000.
        EXPECT_EQ(written.lines, oslog::LimitedLog::kAtOnce + 1) << line;
        EXPECT_EQ(written.occurrences, kTimes) << line;
    }
}

TEST(IPCConnectionDeathTest, MissingMachServiceNameStopsTheProcess) {
    TempDir dir;
    // Three malformed Info.plist bodies: the NetworkExtension key absent, present as a string, and
    // holding an integer where the service name should be a string.
    const std::pair<const char*, std::string> cases[] = {
        {"no NetworkExtension", ""},
        {"NetworkExtension is a text", "<key>NetworkExtension</key><string>x</string>"},
        {"NEMachServiceName is a number",
         "<key>NetworkExtension</key><dict><key>NEMachServiceName</key><integer>3</integer></dict>"},
    };
    int i = 0;
    for (const auto& [what, body] : cases) {
        // The counter gives each case its own bundle directory, so no case reads another's plist.
        auto b = makeBundle(dir.path() / std::to_string(i++), body);
        EXPECT_DEATH(IPCConnection::machServiceName(b), "Mach service name is missing from the Info.plist") << what;
    }
}

// Two threads race to make the first call to shared(); both must receive the same instance, and a
// fresh instance has neither a connection nor a listener.
TEST(IPCConnectionShared, OneInstanceAlsoWhenFirstTouchedFromTwoThreads) {
    std::shared_ptr<IPCConnection> a, b;
    std::thread t1([&] { a = IPCConnection::shared(); });
    std::thread t2([&] { b = IPCConnection::shared(); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a->currentConnection());
    EXPECT_FALSE(a->listener());
}

}  // namespace
