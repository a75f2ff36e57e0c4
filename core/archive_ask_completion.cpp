// The completion functions both archive services build from the handwriting
// engine's model server, and the constructors that use them.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/archive_ask.h"
#include "core/failure.h"
#include "core/handwriting_engine.h"
#include "core/llama_server.h"
#include "core/translator.h"

namespace quorvel {

namespace {
// Room in a counted prompt for the chat template's turn markers around the texts.
constexpr std::int64_t kTemplateTokens = 32;
const char* const kNotAnswering = "The reader isn't answering. It's started anew if it stays silent.";
}  // namespace

CompletionFunction makeEngineCompletion(HandwritingEngine& engine, StatusFunction status,
                                        std::int64_t maxTokens) {
  return [&engine, status = std::move(status), maxTokens](
             const std::string& system, const std::string& user, std::stop_token stop) {
    const HandwritingSettings settings = engine.settings();
    if (!settings.isComplete())
      throw Failure("The reader that runs on this computer isn't installed yet.");
    LlamaServer& server = engine.server();
    if (!engine.startServer(settings, status, stop)) {
      // A start given up for a stop request is a cancellation, not a failure
      // (lastError() may still hold an older start's reason).
      if (stop.stop_requested()) throw Cancelled();
      throw Failure(server.lastError().value_or("The reader couldn't start."));
    }
    if (stop.stop_requested()) throw Cancelled();
    // A prompt that leaves the reply no room in the context is refused before
    // it is sent (the server would cut the reply short); a server that cannot
    // count refuses an overlong one itself.
    const std::int64_t limit = LlamaServer::contextTokens - maxTokens;
    if (std::optional<std::int64_t> tokens = server.countTokens(system + "\n\n" + user, stop);
        tokens && *tokens + kTemplateTokens > limit)
      throw PromptTooLong(*tokens + kTemplateTokens, limit);
    const double timeout = std::max<double>(static_cast<double>(settings.tileTimeoutSeconds), 120);
    // The words of a silent reader, taken back (an empty text) once it answers again.
    const auto answering = [&status](bool answers) {
      if (status) status(answers ? std::string() : std::string(kNotAnswering));
    };
    try {
      return server.chat(system, user, maxTokens, 0 /*temperature*/, timeout, stop, answering);
    } catch (const TransportError& e) {
      // A reader that ended, or stopped answering and was let go, is
      // replaced and asked once more; any other failure is the answer.
      if (e.cancelled() || stop.stop_requested() || server.isRunning()) throw;
      if (status) status("Starting the reader anew\u2026");
      if (!engine.startServer(settings, status, stop)) {
        if (stop.stop_requested()) throw Cancelled();
        throw;
      }
      if (status) status(std::string());
      return server.chat(system, user, maxTokens, 0 /*temperature*/, timeout, stop, answering);
    }
  };
}

ArchiveAsk::ArchiveAsk(Catalog& catalog, HandwritingEngine& engine, StatusFunction status)
    : ArchiveAsk(catalog, makeEngineCompletion(engine, std::move(status), 320)) {}

Translator::Translator(Catalog& catalog, HandwritingEngine& engine, StatusFunction status)
    : Translator(catalog, makeEngineCompletion(engine, std::move(status), 900)) {}

}  // namespace quorvel
