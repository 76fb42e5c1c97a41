// Files written the way real projects write them: each driver splits them
// and settles additions both sides made at their end.
#include <gtest/gtest.h>

#include "zazo/resolve/registry.hpp"

namespace halvorix::zazo_realistic_files_test {

using namespace halvorix::zazo;

// The raw literal runs until )SRC", so the sample can hold quotes, backslashes and a Rust raw
// string of its own without escapes. Its text starts right after the opening parenthesis: a
// newline there would push the inner attribute off the first line. It closes with one newline, so
// an addition that begins with a newline leaves exactly one blank line before the new function.
// The last item is a test module whose body has braces, a quoted quote and a comment on a code
// row, all of which must be read correctly to find where the module ends.
const char* const k_rust_file = R"SRC(#![allow(dead_code)]
//! Crate docs.

use std::collections::{BTreeMap, HashMap};
use std::fmt::{self, Display};
pub(crate) use self::inner::Thing as Other;

mod inner {
    pub struct Thing;
}

/// A configuration.
#[derive(Debug, Clone, Default)]
pub struct Config<'a, T: Clone>
where
    T: Default,
{
    pub name: &'a str,
    #[serde(default)]
    pub(crate) items: Vec<T>,
    port: u16,
}

#[derive(Debug)]
pub enum Event {
    Start { at: u64 },
    Stop(u64),
    /// Nothing.
    Idle = 3,
}

impl<'a, T: Clone + Default> Config<'a, T> {
    pub const LIMIT: usize = 10;

    pub fn new(name: &'a str) -> Self {
        Self { name, items: Vec::new(), port: 80 }
    }

    pub async fn run(&self) -> Result<(), Box<dyn std::error::Error>> {
        let m: HashMap<String, u32> = HashMap::new();
        let _ = m.get("x").map(|v| v + 1).unwrap_or(0);
        for (i, x) in self.items.iter().enumerate() {
            if i > 2 { break; } else if let Some(_) = Some(x) { continue; }
        }
        match self.port {
            0 => println!("zero {}", self.name),
            p @ 1..=1024 => { let _ = p; }
            _ => {}
        }
        Ok(())
    }
}

impl Display for Event {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "{:?}", self)
    }
}

unsafe impl Send for Event {}

pub trait Source: Send {
    type Item;
    const SIZE: usize = 4;
    fn next(&mut self) -> Option<Self::Item>;
    fn size(&self) -> usize { Self::SIZE }
}

static GLOBAL: BTreeMap<u8, u8> = BTreeMap::new();
const fn twice(x: u32) -> u32 { x * 2 }
type Map = HashMap<String, Vec<u8>>;

macro_rules! square {
    ($x:expr) => { $x * $x };
}

extern "C" {
    fn abs(x: i32) -> i32;
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn works() {
        assert_eq!(twice(2), 4); // same row
        let r = r#"raw "string""#;
        let c = '\'';
        let _ = (r, c, b"bytes", 1_000u64, 2.5e-3);
    }
}
)SRC";

// The script line has to be the very first bytes, since a #! line is valid TypeScript only at the
// start of a file. Several members share a name here: f is declared three times as overloads, and
// size is both a getter and a setter, so a bare name does not tell the items apart. The sample is
// merged as text and not run, so names such as extra and point need no definition. It ends with a
// statement that has a comment on the same row, and additions must land after that comment.
const char* const k_ts_file = R"SRC(#!/usr/bin/env node
import fs from "node:fs";
import * as path from "node:path";
import type { Options } from "./types";
import { a, b as c } from "./m";
import "./side-effect";

export interface Item<T = unknown> {
  id: string;
  value?: T;
  readonly tags: string[];
  "data-x": number;
  run(): void;
}

export type Shape = { kind: "a"; n: number } | { kind: "b" };
export type Point = { x: number; y: number };

export enum Color { Red = "red", Green = "green", }

export abstract class Base<T> implements Iterable<T> {
  private static count = 0;
  protected abstract items: T[];
  constructor(private readonly name: string) {}
  get size(): number { return this.items.length; }
  set size(n: number) { this.items.length = n; }
  async *[Symbol.asyncIterator]() {}
  [Symbol.iterator](): Iterator<T> { return this.items[Symbol.iterator](); }
  static make(): void {}
}

export function f(x: string): string;
export function f(x: number): number;
export function f(x: any) { return x; }

export const config = {
  port: 8080,
  "host": "localhost",
  nested: { deep: true },
  handler(req: unknown) { return req; },
  ...extra,
};

let counter = 0, other = 1;
const { x, y } = point;

describe("parser", () => {
  beforeEach(() => { counter = 0; });
  it("parses", async () => {
    expect(await parse(`a ${b}`)).toBe(1);
  });
});

namespace NS {
  export const q = 1;
}

declare module "foo" {
  export function bar(): void;
}

export { a, c as d };
export * from "./all";
export default config;
window.onload = () => {}; // same row
)SRC";

// Blocks here end by indentation rather than by a brace. The last statement is an indented if
// block, so an added def counts as a new top-level statement because it starts at column zero. A
// decorator, a docstring, a nested class and a match statement cover forms where the start or end
// of a statement is easy to misjudge.
const char* const k_python_file = R"SRC(#!/usr/bin/env python3
"""Module docstring."""
from __future__ import annotations

import os, sys
from typing import (
    Any,
    Optional,
)
from . import sibling
from .pkg import *

SETTINGS: dict[str, Any] = {
    "debug": False,
    'level': 3,
    **defaults,
}
a, b = 1, 2
counter += 1


@dataclass(frozen=True)
class Point(Base, metaclass=Meta):
    """A point."""

    x: int = 0
    y: int = 0

    @property
    def norm(self) -> float:
        return (self.x ** 2 + self.y ** 2) ** 0.5

    async def fetch(self, *args, **kwargs):
        async with session() as s:
            return {"k": [i for i in range(3)], "s": s}

    class Inner:
        pass


def main(argv: list[str] | None = None) -> int:
    match argv:
        case [x, *rest]:
            print(f"{x!r} {rest}")
        case _:
            pass
    try:
        return 0
    except (ValueError, KeyError) as e:
        raise SystemExit(1) from e
    finally:
        lambda: None


register("users", "list", main)
if __name__ == "__main__":  # same row
    sys.exit(main())
)SRC";

// Indentation is by tabs, as gofmt writes it. Packages such as sync, io and log are used without
// an import, which is fine for a parser but would not compile. Import, const, var and type each
// appear in grouped form, and import, const and type also as single declarations, so both shapes
// are split in one file.
const char* const k_go_file = R"SRC(// Package main does things.
package main

import (
	"context"
	"fmt"
	str "strings"
	_ "embed"
)

import "os"

const (
	A = iota
	B
	C, D = 1, 2
)

const Single = "x"

var (
	mu    sync.Mutex
	cache = map[string]int{"a": 1}
)

type (
	Handler func(context.Context) error
	Pair[K comparable, V any] struct {
		Key K
		Val V
	}
)

type Server struct {
	Name string `json:"name"`
	Port, Alt int
	io.Reader
	*log.Logger
}

type Store interface {
	Get(key string) (string, error)
	io.Closer
}

type ID = string

func (s *Server) Run(ctx context.Context) error {
	cfg := Config{Name: "a", Port: 1, Inner: Inner{X: 1}}
	list := []Config{{Name: "b"}}
	go func() { defer fmt.Println(cfg, list) }()
	select {
	case <-ctx.Done():
		return ctx.Err()
	default:
	}
	return nil
}

func Map[T, U any](xs []T, f func(T) U) []U {
	out := make([]U, 0, len(xs))
	for _, x := range xs {
		out = append(out, f(x))
	}
	return out // same row
}

func main() {
	fmt.Println(str.ToUpper("x"), os.Args)
}
)SRC";

TEST(RealisticFiles, EveryDriverSplitsThemAndSettlesAdditionsAtTheEnd) {
  struct Case {
    std::unique_ptr<const MergeDriver> driver;
    std::string path, text, ours_added, theirs_added;
  };
  // Case holds a unique_ptr and so can be moved but not copied. An initializer list would copy its
  // elements, which is why the rows are pushed one at a time.
  std::vector<Case> cases;
  cases.push_back({make_rust_driver(), "src/lib.rs", k_rust_file, "\nfn added_by_target() {}\n", "\nfn added_by_change() {}\n"});
  cases.push_back({make_ts_driver(), "web/app.ts", k_ts_file, "\nexport function addedByTarget() {}\n", "\nexport function addedByChange() {}\n"});
  // Two leading newlines after the sample's final one give the two blank lines usual between
  // Python functions; the other rows use one.
  cases.push_back({make_python_driver(), "tool.py", k_python_file, "\n\ndef added_by_target():\n    pass\n", "\n\ndef added_by_change():\n    pass\n"});
  cases.push_back({make_go_driver(), "main.go", k_go_file, "\nfunc addedByTarget() {}\n", "\nfunc addedByChange() {}\n"});
  for (const auto& c : cases) {
    // Both sides insert at the same offset, the end of the base. A plain line merge reports that
    // as a conflict, so a result can come only from treating the additions as separate items.
    std::string ours = c.text + c.ours_added, theirs = c.text + c.theirs_added;
    auto merged = c.driver->merge(MergeInput{c.path, ours, theirs, std::string_view(c.text)});
    // The optional equals the string only when the driver did merge. The sample must come back
    // byte for byte, followed by the target's addition and then the change's.
    EXPECT_EQ(merged, c.text + c.ours_added + c.theirs_added) << c.path;
  }
}

}  // namespace halvorix::zazo_realistic_files_test
