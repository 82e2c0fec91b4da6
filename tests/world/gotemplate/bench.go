package main

import (
	"bytes"
	"errors"
	"flag"
	"fmt"
	"os"
	"path/filepath"
	"runtime"
	"strings"
	"syscall"
	"time"
)

// cpuTime is the CPU time the process has used so far.
func cpuTime() time.Duration {
	var usage syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &usage)
	return time.Duration(usage.Utime.Nano() + usage.Stime.Nano())
}

// benchCommand renders one template many times and prints, one "key=value"
// a line, so that a script can put it beside the C++ benchmark: the mean
// time of a whole render (parse, escape and execute into a reused buffer)
// and what it allocates, then, unless -whole-only, the mean times of parsing
// alone and of executing a template already escaped. Each time is given as
// elapsed time (_ns) and as CPU time of the process (_cpu_ns), which
// includes the garbage collector's work and is what stays comparable on a
// busy machine.
func benchCommand(args []string) error {
	fs := flag.NewFlagSet("bench", flag.ExitOnError)
	file := fs.String("template", "", "template file")
	renders := fs.Int("renders", 200, "number of timed renders")
	funcs := fs.String("funcs", "manifest", "function table: manifest or none")
	wholeOnly := fs.Bool("whole-only", false, "time whole renders only")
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
	data, err := os.ReadFile(*file)
	if err != nil {
		return err
	}
	text := string(data)

	// One render first: it checks the template and sizes the buffer.
	var out bytes.Buffer
	tmpl, err := parse(*funcs, text)
	if err != nil {
		return err
	}
	if err := tmpl.Execute(&out, vars); err != nil { // escapes the template once
		return err
	}
	size := out.Len()
	fmt.Printf("template_bytes=%d\n", len(text))
	fmt.Printf("output_bytes=%d\n", size)

	var before, after runtime.MemStats
	runtime.GC()
	runtime.ReadMemStats(&before)
	start, startCPU := time.Now(), cpuTime()
	for i := 0; i < *renders; i++ {
		t, err := parse(*funcs, text)
		if err != nil {
			return err
		}
		out.Reset()
		if err := t.Execute(&out, vars); err != nil {
			return err
		}
	}
	elapsed, elapsedCPU := time.Since(start), cpuTime()-startCPU
	runtime.ReadMemStats(&after)
	n := uint64(*renders)
	fmt.Printf("whole_ns=%.0f\n", float64(elapsed.Nanoseconds())/float64(n))
	fmt.Printf("whole_cpu_ns=%.0f\n", float64(elapsedCPU.Nanoseconds())/float64(n))
	fmt.Printf("whole_alloc_bytes_per_render=%d\n", (after.TotalAlloc-before.TotalAlloc)/n)
	fmt.Printf("whole_allocs_per_render=%d\n", (after.Mallocs-before.Mallocs)/n)
	if *wholeOnly {
		return nil
	}

	parses := *renders
	if parses > 20 {
		parses = 20
	}
	parseStart, parseStartCPU := time.Now(), cpuTime()
	for i := 0; i < parses; i++ {
		if _, err := parse(*funcs, text); err != nil {
			return err
		}
	}
	fmt.Printf("parse_ns=%d\n", time.Since(parseStart).Nanoseconds()/int64(parses))
	fmt.Printf("parse_cpu_ns=%d\n", (cpuTime()-parseStartCPU).Nanoseconds()/int64(parses))

	runtime.GC()
	runtime.ReadMemStats(&before)
	start, startCPU = time.Now(), cpuTime()
	for i := 0; i < *renders; i++ {
		out.Reset()
		if err := tmpl.Execute(&out, vars); err != nil {
			return err
		}
	}
	elapsed, elapsedCPU = time.Since(start), cpuTime()-startCPU
	runtime.ReadMemStats(&after)
	fmt.Printf("execute_ns=%.0f\n", float64(elapsed.Nanoseconds())/float64(n))
	fmt.Printf("execute_cpu_ns=%.0f\n", float64(elapsedCPU.Nanoseconds())/float64(n))
	fmt.Printf("execute_alloc_bytes_per_render=%d\n", (after.TotalAlloc-before.TotalAlloc)/n)
	return nil
}

// exportCommand writes every corpus case whose template is larger than
// -min-bytes to a file of its own beside the variables it sees (FILE.vars,
// empty for a "novars" case), and lists them in OUT/index, one
// "NAME<TAB>FUNCS<TAB>FILE" a line, for the benchmarks.
func exportCommand(args []string) error {
	fs := flag.NewFlagSet("export", flag.ExitOnError)
	corpus := fs.String("corpus", "", "corpus directory")
	minBytes := fs.Int("min-bytes", 1024, "export cases larger than this")
	outDir := fs.String("out", "", "output directory")
	fs.Parse(args)
	if *corpus == "" || *outDir == "" {
		return errors.New("export: want -corpus DIR and -out DIR")
	}
	varsText, err := os.ReadFile(filepath.Join(*corpus, "vars"))
	if err != nil {
		return err
	}
	cases, err := loadCases(*corpus)
	if err != nil {
		return err
	}
	var index strings.Builder
	for _, c := range cases {
		if len(c.template) <= *minBytes {
			continue
		}
		path := filepath.Join(*outDir, strings.ReplaceAll(c.name, "/", "-")+".tmpl")
		if err := os.WriteFile(path, []byte(c.template), 0o644); err != nil {
			return err
		}
		caseVars := varsText
		if c.novars {
			caseVars = nil
		}
		if err := os.WriteFile(path+".vars", caseVars, 0o644); err != nil {
			return err
		}
		fmt.Fprintf(&index, "%s\t%s\t%s\n", c.name, c.funcs, path)
	}
	return os.WriteFile(filepath.Join(*outDir, "index"), []byte(index.String()), 0o644)
}
