// Tagarel web client: written next.
