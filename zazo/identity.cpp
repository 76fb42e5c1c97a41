/*
 * Builds the commit identity from two fixed strings, reading no configuration.
 */
#include "zazo/identity.hpp"

namespace halvorix::zazo {

Identity own_git_identity() { return Identity{"halvorix", "halvorix@localhost"}; }

}  // namespace halvorix::zazo
