/*
 * Captures network flows for the extension. Starting the filter installs rules that route every
 * inbound and outbound flow through handleNewFlow. That turns each socket flow into an
 * NFESMessage, hands it to IPCConnection::shared() for the app, and then lets the flow through.
 * One atomic counter numbers the flows. Skipped flows are reported through one rate-limited log,
 * which stopFilter flushes.
 */
#include "FilterDataProvider.h"

#include <atomic>

#include "Dispatch.h"
#include "IPCConnection.h"
#include "LineLimit.h"

namespace flowspur {

namespace {
std::atomic<std::int64_t> flowCounter{0};

// The lines of flows that are skipped, which the network may bring about at any rate,
// limited per kind.
const oslog::LimitedLog& skipLog() {
    // Never destroyed: its counts may be written while the process exits.
    static const auto* log = new oslog::LimitedLog(providerLog(), dispatch::DispatchQueue::global());
    return *log;
}
}  // namespace

// fetch_add in describeFlow returns the old value, so this is the number the next flow will take:
// after three flows it returns 3.
std::int64_t nextFlowNumber() { return flowCounter.load(); }

void FilterDataProvider::startFilter(netext::ErrorCompletion completionHandler) {
    applyFilterSettings(std::move(completionHandler));
}

void FilterDataProvider::stopFilter(netext::NEProviderStopReason, std::function<void()> completionHandler) {
    // The flows are over: what was counted of their lines is written now.
    skipLog().flush();
    completionHandler();
}

netext::NEFilterNewFlowVerdict FilterDataProvider::handleNewFlow(const netext::NEFilterFlow& flow) {
    return captureFlow(flow);
}

void FilterDataProvider::applyFilterSettings(netext::ErrorCompletion completionHandler) {
    // Each rule has no host, port or prefix and matches any protocol, so every flow in that
    // direction is handed to the data filter.
    auto everyFlow = [](netext::NETrafficDirection direction) {
        netext::NENetworkRule rule{std::nullopt, 0, std::nullopt, 0, netext::NENetworkRuleProtocol::any, direction};
        return netext::NEFilterRule{rule, netext::NEFilterAction::filterData};
    };
    // Flows that match no rule are allowed.
    netext::NEFilterSettings settings{
        {everyFlow(netext::NETrafficDirection::inbound), everyFlow(netext::NETrafficDirection::outbound)},
        netext::NEFilterAction::allow};
    // Any error is logged and still passed on to the caller's handler.
    applySettings(settings, [completionHandler = std::move(completionHandler)](std::optional<netext::Error> error) {
        if (error) providerLog().error("Failed to apply filter settings: %{public}s", error->localizedDescription);
        completionHandler(std::move(error));
    });
}

netext::NEFilterNewFlowVerdict FilterDataProvider::captureFlow(const netext::NEFilterFlow& flow) {
    if (auto message = describeFlow(flow)) IPCConnection::shared()->shareFlow(std::move(*message));
    // Every flow is allowed whether or not it could be described, so capture only observes
    // traffic.
    return netext::NEFilterNewFlowVerdict::allowVerdict();
}

std::optional<NFESMessage> FilterDataProvider::describeFlow(const netext::NEFilterFlow& flow) {
    // The number is taken before any check, so a skipped flow still uses one. The sequence numbers
    // of shared messages may therefore have gaps.
    const std::int64_t seq = flowCounter.fetch_add(1);
    const oslog::LimitedLog& log = skipLog();

    const auto* socketFlow = dynamic_cast<const netext::NEFilterSocketFlow*>(&flow);
    if (!socketFlow) {
        log.error("Socket input parameter error, skipping flow: %{public}s", flow.url.value_or("<unknown>"));
        return std::nullopt;
    }
    const auto& remote = socketFlow->remoteEndpoint;
    const auto& local = socketFlow->localEndpoint;

    auto appToken = auditToken(flow.sourceAppAuditToken);
    if (!appToken) {
        log.error("Unable to extract AuditToken (app) from flow skipping flow");
        return std::nullopt;
    }
    auto procToken = auditToken(flow.sourceProcessAuditToken);
    if (!procToken) {
        log.error("Unable to extract AuditToken (process) from flow skipping flow");
        return std::nullopt;
    }

    NFESProcess appProcess = makeProcess(*appToken, flow.sourceProcessRecord);
    // When the two tokens are equal, the app's process is copied as instigator rather than built a
    // second time. That copy must happen before appProcess is moved into the message below.
    bool sameTokens = *flow.sourceAppAuditToken == *flow.sourceProcessAuditToken;

    NFESEvent_networkflow event;
    event.instigator = sameTokens ? appProcess : makeProcess(*procToken, flow.sourceProcessRecord);
    event.remote_hostname = socketFlow->remoteHostname;
    // Either endpoint may be absent; without it, its address and port keep their default values.
    if (remote) {
        event.remote_address = remote->hostname;
        event.remote_port = remote->port;
    }
    if (local) {
        event.local_address = local->hostname;
        event.local_port = local->port;
    }
    event.flow_protocol = socketFlow->socketProtocol;
    event.flow_family = socketFlow->socketFamily;
    event.flow_type = socketFlow->socketType;
    // Any direction other than outbound is written as inbound.
    event.direction = flow.direction == netext::NETrafficDirection::outbound ? "outbound" : "inbound";
    event.url = flow.url;
    event.uuid = flow.identifier.uuidString();

    NFESMessage message;
    message.time = flowDateFormatter().format(qm::Instant::now());
    // Both sequence numbers take the same counter value.
    message.seq_num = seq;
    message.global_seq_num = seq;
    message.event.networkflow = std::move(event);
    message.process = std::move(appProcess);
    return message;
}

}  // namespace flowspur
