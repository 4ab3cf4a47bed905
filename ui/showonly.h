#pragma once

// The one way a window writes its own controls without acting on them: while a ShowOnly
// lives, the window's flag is set, and each handler connected through the window's one entry
// point returns at once when it sees the flag. So a fill (a channel page, the fields of a
// connection type, a failed start clearing its box, the monitor showing a channel's trace
// state) shows values, and only the user's edits and actions write anything.
class ShowOnly
{
public:
    explicit ShowOnly(bool &flag) : m_flag(flag), m_was(flag) { m_flag = true; }
    ~ShowOnly() { m_flag = m_was; }
    ShowOnly(const ShowOnly &) = delete;
    ShowOnly &operator=(const ShowOnly &) = delete;

private:
    bool &m_flag;
    bool m_was;
};
