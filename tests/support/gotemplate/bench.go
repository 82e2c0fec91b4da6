package main

import (
	"bytes"
	"errors"
	"flag"
	"fmt"
	"os"
	"runtime"
	"time"
)

// benchCommand renders one template many times and prints the mean time per
// render and the output throughput, one "key=value" per line, so that a
// script can put it beside the C++ benchmark. Parsing and the one-time
// escaping pass are measured separately from execution.
func benchCommand(args []string) error {
	fs := flag.NewFlagSet("bench", flag.ExitOnError)
	file := fs.String("template", "", "template file")
	renders := fs.Int("renders", 200, "number of timed renders")
	funcs := fs.String("funcs", "manifest", "function table: manifest or none")
	vars := varFlags{}
	fs.Var(vars, "var", "a variable NAME=VALUE (repeatable)")
	varsFile := fs.String("vars", "", "a file of variables, one NAME=VALUE a line (with escapes)")
	fs.Parse(args)
	if *varsFile != "" {
		loaded, err := loadVarsFile(*varsFile)
		if err != nil {
			return err
		}
		for name, value := range loaded {
			vars[name] = value
		}
	}
	if *file == "" || *renders <= 0 {
		return errors.New("bench: want -template FILE and a positive -renders")
	}
	text, err := os.ReadFile(*file)
	if err != nil {
		return err
	}

	const parses = 20
	parseStart := time.Now()
	for i := 0; i < parses; i++ {
		if _, err := parse(*funcs, string(text)); err != nil {
			return err
		}
	}
	parseNs := time.Since(parseStart).Nanoseconds() / parses

	tmpl, err := parse(*funcs, string(text))
	if err != nil {
		return err
	}
	var out bytes.Buffer
	if err := tmpl.Execute(&out, vars); err != nil { // escapes the template once
		return err
	}
	size := out.Len()

	var before, after runtime.MemStats
	runtime.GC()
	runtime.ReadMemStats(&before)
	start := time.Now()
	for i := 0; i < *renders; i++ {
		out.Reset()
		if err := tmpl.Execute(&out, vars); err != nil {
			return err
		}
	}
	elapsed := time.Since(start)
	runtime.ReadMemStats(&after)

	nsPerRender := float64(elapsed.Nanoseconds()) / float64(*renders)
	fmt.Printf("template_bytes=%d\n", len(text))
	fmt.Printf("output_bytes=%d\n", size)
	fmt.Printf("parse_ns=%d\n", parseNs)
	fmt.Printf("render_ns=%.0f\n", nsPerRender)
	fmt.Printf("render_bytes_per_second=%.0f\n", float64(size)/nsPerRender*1e9)
	fmt.Printf("alloc_bytes_per_render=%d\n", (after.TotalAlloc-before.TotalAlloc)/uint64(*renders))
	return nil
}
