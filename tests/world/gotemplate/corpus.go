package main

import (
	"errors"
	"fmt"
	"os"
	"path/filepath"
	"sort"
	"strconv"
	"strings"
)

// The corpus format, shared with the C++ conformance test:
//
//   - DIR/vars: the variables of every case, one NAME=VALUE a line, '#'
//     starting a comment line; the value takes the escapes \\ \n \r \t \0 \xHH.
//   - DIR/*.cases: lines before the first header are comments. A case starts
//     with a header line "=== NAME OPTION..." and its template is the text up
//     to the next header, without the last line feed. Options: "funcs=none"
//     (no function table; the manifest table is the default), "novars" (an
//     empty map) and "escaped" (the template takes the escapes of vars).
//     A case is known as FILE/NAME, FILE without ".cases".

type corpusCase struct {
	name     string
	funcs    string
	novars   bool
	template string
}

func unescape(s string) (string, error) {
	var b strings.Builder
	for i := 0; i < len(s); i++ {
		if s[i] != '\\' {
			b.WriteByte(s[i])
			continue
		}
		if i+1 >= len(s) {
			return "", errors.New("dangling backslash")
		}
		i++
		switch s[i] {
		case '\\':
			b.WriteByte('\\')
		case 'n':
			b.WriteByte('\n')
		case 'r':
			b.WriteByte('\r')
		case 't':
			b.WriteByte('\t')
		case '0':
			b.WriteByte(0)
		case 'x':
			if i+2 >= len(s) {
				return "", errors.New("short \\x escape")
			}
			v, err := strconv.ParseUint(s[i+1:i+3], 16, 8)
			if err != nil {
				return "", err
			}
			b.WriteByte(byte(v))
			i += 2
		default:
			return "", fmt.Errorf("unknown escape \\%c", s[i])
		}
	}
	return b.String(), nil
}

func loadVars(dir string) (map[string]string, error) {
	return loadVarsFile(filepath.Join(dir, "vars"))
}

func loadVarsFile(path string) (map[string]string, error) {
	data, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	vars := map[string]string{}
	for _, line := range strings.Split(string(data), "\n") {
		if line == "" || strings.HasPrefix(line, "#") {
			continue
		}
		name, value, ok := strings.Cut(line, "=")
		if !ok {
			return nil, fmt.Errorf("vars: no '=' in %q", line)
		}
		if vars[name], err = unescape(value); err != nil {
			return nil, fmt.Errorf("vars: %s: %v", name, err)
		}
	}
	return vars, nil
}

func loadCases(dir string) ([]corpusCase, error) {
	files, err := filepath.Glob(filepath.Join(dir, "*.cases"))
	if err != nil {
		return nil, err
	}
	sort.Strings(files)
	var cases []corpusCase
	for _, file := range files {
		data, err := os.ReadFile(file)
		if err != nil {
			return nil, err
		}
		prefix := strings.TrimSuffix(filepath.Base(file), ".cases") + "/"
		var current *corpusCase
		var escaped bool
		var body []string
		flush := func() error {
			if current == nil {
				return nil
			}
			text := strings.Join(body, "\n")
			if escaped {
				var err error
				if text, err = unescape(text); err != nil {
					return fmt.Errorf("%s: %v", current.name, err)
				}
			}
			current.template = text
			cases = append(cases, *current)
			return nil
		}
		lines := strings.Split(string(data), "\n")
		if len(lines) > 0 && lines[len(lines)-1] == "" {
			lines = lines[:len(lines)-1]
		}
		for _, line := range lines {
			if !strings.HasPrefix(line, "=== ") {
				if current != nil {
					body = append(body, line)
				}
				continue
			}
			if err := flush(); err != nil {
				return nil, err
			}
			fields := strings.Fields(line[4:])
			if len(fields) == 0 {
				return nil, fmt.Errorf("%s: header without a name", file)
			}
			current = &corpusCase{name: prefix + fields[0], funcs: "manifest"}
			escaped = false
			body = nil
			for _, option := range fields[1:] {
				switch option {
				case "funcs=none":
					current.funcs = "none"
				case "novars":
					current.novars = true
				case "escaped":
					escaped = true
				default:
					return nil, fmt.Errorf("%s: unknown option %q", current.name, option)
				}
			}
		}
		if err := flush(); err != nil {
			return nil, err
		}
	}
	return cases, nil
}

// showCommand prints the Go outcome of every corpus case whose name contains
// one of the filters (all cases without filters), for writing and reviewing
// cases by hand.
func showCommand(args []string) error {
	if len(args) < 1 {
		return errors.New("show: want the corpus directory")
	}
	vars, err := loadVars(args[0])
	if err != nil {
		return err
	}
	cases, err := loadCases(args[0])
	if err != nil {
		return err
	}
	for _, c := range cases {
		if len(args) > 1 {
			match := false
			for _, f := range args[1:] {
				match = match || strings.Contains(c.name, f)
			}
			if !match {
				continue
			}
		}
		v := vars
		if c.novars {
			v = map[string]string{}
		}
		o := render(c.funcs, c.template, v)
		fmt.Printf("=== %s [%s]\n  template: %q\n  %s: %q\n", c.name, o.status, c.template, "output", o.output)
		if o.err != "" {
			fmt.Printf("  error: %s\n", o.err)
		}
	}
	return nil
}
