SET QUOTED_IDENTIFIER ON
SET ANSI_NULL_DFLT_ON ON
set names 'utf8'
-- UseDatabase, twice
select name from master..sysdatabases where name = 'web logs'
create database "web logs"
use "web logs"
SET QUOTED_IDENTIFIER ON
SET ANSI_NULL_DFLT_ON ON
-- existence, with a quote in the names
[catalog] SQLTables table='main_table' type='TABLE'
SELECT COUNT(*) FROM sysindexes, sysobjects WHERE indid not in (0, 255) and sysindexes.id = sysobjects.id and sysindexes.name = 'i''0x' and sysobjects.name = 'main''table'
select name from master..sysdatabases where name = 'web''logs'
-- drops
drop index main_table.i0x
SELECT COUNT(*) FROM sysindexes, sysobjects WHERE indid not in (0, 255) and sysindexes.id = sysobjects.id and sysindexes.name = 'i0x' and sysobjects.name = 'main_table'
drop table t1
[catalog] SQLTables table='t2' type='TABLE'
-- list and count
SELECT name FROM sysobjects WITH (NOLOCK) WHERE xtype = 'U'
select count(*) from main_table
-- builder: temporary table with columns and a select
create table #tmp_1 (a SMALLINT, b SMALLINT, c INTEGER, d BIGINT, e int, f datetime, g varchar(255), h datetime)
insert into #tmp_1 select x.a, count(*) from main_table x left join pageitemnum p on p.itemnum = x.page inner join hostitemnum h on h.itemnum = x.host where x.a > 1 and x.b < 2 group by x.a order by x.a desc
-- builder: create without columns; a left join on an empty from list
create table plain
insert into target select * from source s on s.k = 1
-- builder: an index on a temporary table
create table #tmp_2 (k BIGINT)
SELECT COUNT(*) FROM sysindexes, sysobjects WHERE indid not in (0, 255) and sysindexes.id = sysobjects.id and sysindexes.name = 'tmp_2_k_and_a_rather_long_piece' and sysobjects.name = 'tmp_2'
create index tmp_2_k_and_a_rather_long_piece on #tmp_2 (k, k2)
-- builder: an index on another table
SELECT COUNT(*) FROM sysindexes, sysobjects WHERE indid not in (0, 255) and sysindexes.id = sysobjects.id and sysindexes.name = 'mt_page' and sysobjects.name = 'main_table'
create index mt_page on main_table (page)
-- builder: auto-increment
create table numbered (id int not null identity, primary key (id), v int)
-- commit, and the end of the connection with a temporary table
-- integer types: integer integer BIGINT
[catalog] SQLTables table='tmp_1' type='TABLE'
