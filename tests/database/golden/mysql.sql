set names 'utf8'
-- UseDatabase, twice
show databases like 'web logs'
create database `web logs`
use `web logs`
-- existence, with a quote in the names
show tables like 'main\\_table'
SHOW INDEX FROM main'table
show databases like 'web\'logs'
-- drops
drop index i0x on main_table
SHOW INDEX FROM main_table
drop table t1
drop table if exists t2
-- list and count
show tables like '%'
select count(*) from main_table
-- builder: temporary table with columns and a select
create temporary table tmp_1 (a SMALLINT, b SMALLINT, c INTEGER, d BIGINT, e int, f datetime, g varchar(255), h datetime) select x.a, count(*) from main_table x left join pageitemnum p on p.itemnum = x.page inner join hostitemnum h on h.itemnum = x.host where x.a > 1 and x.b < 2 group by x.a order by x.a desc
-- builder: create without columns; a left join on an empty from list
create table plain
insert into target select * from source s on s.k = 1
-- builder: an index on a temporary table
create temporary table tmp_2 (k BIGINT)
SHOW INDEX FROM tmp_2
create index tmp_2_k_and_a_rather_long_piece on tmp_2 (k, k2)
-- builder: an index on another table
SHOW INDEX FROM main_table
create index mt_page on main_table (page)
-- builder: auto-increment
create table numbered (id int not null auto_increment, primary key (id), v int)
-- commit, and the end of the connection with a temporary table
-- integer types: integer integer BIGINT
drop table if exists tmp_1
