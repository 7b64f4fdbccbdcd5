#pragma once

namespace beluta
{

/// Sends Qt's messages to standard error's writer, worded as Qt's own handler words them. Called
/// by main() before any thread starts.
void RouteQtMessages();

} // namespace beluta
