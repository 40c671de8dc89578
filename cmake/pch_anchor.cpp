// Anchor for the shared Asio/Beast precompiled header.
