// Keeps the gui library non-empty before any window code exists.
namespace vendas { int guiAnchor = 0; }
