#pragma once
#include <exception>
#include <string>

// Ends a long operation without any message; carries the stop request's parameter.
class stop_exception : public std::exception {
public:
    explicit stop_exception(int param = 0) : m_param(param) {}
    int param() const { return m_param; }

private:
    int m_param;
};

// Holds the text that is shown to the user for an error.
class object_description {
public:
    explicit object_description(std::string text = {}) : m_description(std::move(text)) {}
    const std::string& description() const { return m_description; }

private:
    std::string m_description; // UTF-8
};

// A device or scanner failure: what() says nothing; the description is the message.
class test_exception : public std::exception, public object_description {
public:
    explicit test_exception(std::string text) : object_description(std::move(text)) {}
};

// Call inside a catch-all handler: shows the exception being handled (nothing for a stop).
void ReportCurrentException();
// Call inside a catch-all handler: drops the exception being handled without a word.
void SwallowCurrentException();
