// vcenter_govmomi does, n times, what the service does for one event, with govmomi's own
// client: log in, retrieve all properties of one VM, read its resource pool's name, walk its
// folders up to the datacenter, log out. It prints "ns_per_event <n>" for the comparison in
// vcenter_bench.
package main

import (
	"context"
	"flag"
	"fmt"
	"net/url"
	"os"
	"time"

	"github.com/vmware/govmomi"
	"github.com/vmware/govmomi/property"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"
)

func event(ctx context.Context, u *url.URL, vmID string) (string, error) {
	c, err := govmomi.NewClient(ctx, u, true)
	if err != nil {
		return "", err
	}
	defer func() { _ = c.Logout(ctx) }()
	pc := property.DefaultCollector(c.Client)

	var vm mo.VirtualMachine
	ref := types.ManagedObjectReference{Type: "VirtualMachine", Value: vmID}
	if err := pc.RetrieveOne(ctx, ref, nil, &vm); err != nil {
		return "", err
	}
	if vm.ResourcePool != nil {
		var rp mo.ResourcePool
		if err := pc.RetrieveOne(ctx, *vm.ResourcePool, []string{"name"}, &rp); err != nil {
			return "", err
		}
	}
	path := ""
	for cur := vm.Parent; cur != nil && cur.Type != "Datacenter"; {
		var f mo.Folder
		if err := pc.RetrieveOne(ctx, *cur, nil, &f); err != nil {
			return "", err
		}
		path = "/" + f.Name + path
		cur = f.Parent
	}
	return path, nil
}

func main() {
	sdk := flag.String("url", "", "the simulator's /sdk URL")
	user := flag.String("user", "user", "user name")
	pass := flag.String("pass", "pass", "password")
	vmID := flag.String("vm", "", "the VM reference value")
	n := flag.Int("n", 100, "events")
	flag.Parse()

	u, err := url.Parse(*sdk)
	if err != nil || *vmID == "" {
		fmt.Fprintln(os.Stderr, "usage: vcenter_govmomi -url URL -vm MOREF [-n N]")
		os.Exit(2)
	}
	u.User = url.UserPassword(*user, *pass)
	ctx := context.Background()
	if _, err := event(ctx, u, *vmID); err != nil { // warm-up, and a check that it works
		fmt.Fprintln(os.Stderr, "vcenter_govmomi:", err)
		os.Exit(1)
	}
	start := time.Now()
	for i := 0; i < *n; i++ {
		if _, err := event(ctx, u, *vmID); err != nil {
			fmt.Fprintln(os.Stderr, "vcenter_govmomi:", err)
			os.Exit(1)
		}
	}
	fmt.Printf("ns_per_event %d\n", time.Since(start).Nanoseconds()/int64(*n))
}
