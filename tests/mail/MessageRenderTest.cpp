// A built message as the bytes after DATA without the wire's dot-stuffing: what the queue keeps.
#include <gtest/gtest.h>

#include "mail/Message.h"
#include "mail/MessageRender.h"

namespace larkpost {
namespace {

TEST(MessageRender, GivesTheMessageWithoutTheWiresFullStops) {
    TLpMessage message;
    message.SetNoEncode(true);
    message.InputHeaders().Add("Subject: t");
    message.SetBody({".", ".x", "..two", "x.", ""});
    EXPECT_EQ(RenderMessage(message), "Subject: t\r\n\r\n.\r\n.x\r\n..two\r\nx.\r\n\r\n");
}

}  // namespace
}  // namespace larkpost
